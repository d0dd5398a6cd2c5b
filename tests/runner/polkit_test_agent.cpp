// Test fixture: a polkit authentication agent for one process, as a desktop
// session's agent would be. Each request is written to standard output as
// "ask <action id> <message>", then answered the way the test chose:
//   right    authenticates the first offered identity with --password
//   wrong    authenticates with a wrong password
//   dismiss  closes the dialog unanswered
//   hold     keeps the dialog open until the request is cancelled
// Prints "registered" once polkitd knows the agent, then serves until killed.
#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
#include <polkitagent/polkitagent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string mode;
std::string password;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

G_BEGIN_DECLS
#define TEST_TYPE_AGENT (test_agent_get_type())
G_DECLARE_FINAL_TYPE(TestAgent, test_agent, TEST, AGENT, PolkitAgentListener)
G_END_DECLS

struct _TestAgent {
  PolkitAgentListener parent_instance;
};

G_DEFINE_TYPE(TestAgent, test_agent, POLKIT_AGENT_TYPE_LISTENER)

namespace {

struct Attempt {
  GTask* task;
  PolkitAgentSession* session;
};

void sessionRequest(PolkitAgentSession* session, const gchar*, gboolean, gpointer) {
  std::string answer = mode == "right" ? password : "not-" + password;
  polkit_agent_session_response(session, answer.c_str());
}

void sessionCompleted(PolkitAgentSession*, gboolean gained, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  say(gained ? "authenticated" : "refused");
  g_task_return_boolean(attempt->task, TRUE);
  g_object_unref(attempt->task);
  g_object_unref(attempt->session);
  delete attempt;
}

void cancelled(GCancellable*, gpointer data) {
  say("cancelled");
  auto* task = static_cast<GTask*>(data);
  if (!g_task_get_completed(task) && !g_task_had_error(task))
    g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "cancelled");
}

}  // namespace

static void initiate(PolkitAgentListener* listener, const gchar* action_id, const gchar* message,
                     const gchar*, PolkitDetails*, const gchar* cookie, GList* identities,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  say(std::string("ask ") + action_id + " " + message);
  GTask* task = g_task_new(listener, cancellable, callback, user_data);
  if (mode == "dismiss") {
    g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "dismissed");
    g_object_unref(task);
    return;
  }
  if (mode == "hold") {
    // Answered when polkitd cancels the request (its caller went away).
    if (cancellable) g_cancellable_connect(cancellable, G_CALLBACK(cancelled), task, g_object_unref);
    else g_object_unref(task);
    return;
  }
  auto* attempt = new Attempt{task, polkit_agent_session_new(POLKIT_IDENTITY(identities->data), cookie)};
  g_signal_connect(attempt->session, "request", G_CALLBACK(sessionRequest), nullptr);
  g_signal_connect(attempt->session, "completed", G_CALLBACK(sessionCompleted), attempt);
  polkit_agent_session_initiate(attempt->session);
}

static gboolean initiateFinish(PolkitAgentListener*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

static void test_agent_class_init(TestAgentClass* klass) {
  auto* listener = POLKIT_AGENT_LISTENER_CLASS(klass);
  listener->initiate_authentication = initiate;
  listener->initiate_authentication_finish = initiateFinish;
}

static void test_agent_init(TestAgent*) {}

int main(int argc, char** argv) {
  long pid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--process") == 0) pid = std::strtol(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
    else if (std::strcmp(argv[i], "--password") == 0) password = argv[i + 1];
  }
  if (pid <= 0 || (mode != "right" && mode != "wrong" && mode != "dismiss" && mode != "hold")) {
    std::fprintf(stderr, "usage: %s --process PID --mode right|wrong|dismiss|hold [--password P]\n", argv[0]);
    return 2;
  }
  g_autoptr(PolkitAgentListener) agent = POLKIT_AGENT_LISTENER(g_object_new(TEST_TYPE_AGENT, nullptr));
  g_autoptr(PolkitSubject) subject = polkit_unix_process_new_for_owner(static_cast<gint>(pid), 0, getuid());
  g_autoptr(GError) error = nullptr;
  gpointer handle = polkit_agent_listener_register(agent, POLKIT_AGENT_REGISTER_FLAGS_NONE, subject,
                                                   "/io/velnor/TestAgent", nullptr, &error);
  if (!handle) {
    std::fprintf(stderr, "register: %s\n", error->message);
    return 1;
  }
  say("registered");
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  polkit_agent_listener_unregister(handle);
  return 0;
}
