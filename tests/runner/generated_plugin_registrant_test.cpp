#include "runner/generated_plugin_registrant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runner/ui_call_support.h"

// A registry that records which registrar was asked for, and whether the one
// handed out before had been released by then.
G_DECLARE_FINAL_TYPE(RecordingRegistry, recording_registry, RECORDING, REGISTRY, GObject)

struct _RecordingRegistry {
  GObject parent_instance;
  FlBinaryMessenger* messenger;
  std::vector<std::string>* names;
  std::vector<bool>* previousReleased;
  bool* outstanding;  // the last registrar handed out still exists
};

static FlPluginRegistrar* recording_get_registrar(FlPluginRegistry* registry, const gchar* name) {
  auto* self = RECORDING_REGISTRY(registry);
  self->names->push_back(name);
  self->previousReleased->push_back(!*self->outstanding);
  FlPluginRegistrar* registrar = fl_plugin_registrar_new(nullptr, self->messenger);
  *self->outstanding = true;
  g_object_weak_ref(G_OBJECT(registrar), [](gpointer d, GObject*) { *static_cast<bool*>(d) = false; },
                    self->outstanding);
  return registrar;
}

static void recording_registry_iface_init(FlPluginRegistryInterface* iface) {
  iface->get_registrar_for_plugin = recording_get_registrar;
}

G_DEFINE_TYPE_WITH_CODE(RecordingRegistry, recording_registry, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(fl_plugin_registry_get_type(), recording_registry_iface_init))

static void recording_registry_class_init(RecordingRegistryClass*) {}
static void recording_registry_init(RecordingRegistry*) {}

namespace {

using velnor::test::invokeFromUi;

class PluginRegistrationTest : public ::testing::Test {
 protected:
  PluginRegistrationTest() {
    g_autoptr(FlDartProject) project = fl_dart_project_new();
    engine_ = fl_engine_new(project);
    registry_ = RECORDING_REGISTRY(g_object_new(recording_registry_get_type(), nullptr));
    registry_->messenger = fl_engine_get_binary_messenger(engine_);
    registry_->names = &names_;
    registry_->previousReleased = &previousReleased_;
    registry_->outstanding = &outstanding_;
  }
  ~PluginRegistrationTest() override {
    g_clear_object(&registry_);
    g_clear_object(&engine_);
  }

  FlEngine* engine_ = nullptr;
  RecordingRegistry* registry_ = nullptr;
  std::vector<std::string> names_;
  std::vector<bool> previousReleased_;
  bool outstanding_ = false;
};

TEST_F(PluginRegistrationTest, RegistersEveryPlugInInTableOrderReleasingEachRegistrar) {
  fl_register_plugins(FL_PLUGIN_REGISTRY(registry_));
  std::vector<std::string> expected = {
      "DynamicColorPlugin",      "FileSelectorPlugin", "FlutterSecureStorageLinuxPlugin",
      "nb_utils_plugin",         "ScreenRetrieverPlugin", "SentryFlutterPlugin",
      "Sqlite3FlutterLibsPlugin", "TrayManagerPlugin",  "UrlLauncherPlugin",
      "WindowManagerPlugin"};
  EXPECT_EQ(names_, expected);
  EXPECT_EQ(previousReleased_, std::vector<bool>(expected.size(), true));
  EXPECT_FALSE(outstanding_);
}

TEST_F(PluginRegistrationTest, EachPlugInLibraryServesItsChannel) {
  fl_register_plugins(FL_PLUGIN_REGISTRY(registry_));
  for (const char* channel : {"dynamic_color", "file_selector", "flutter_secure_storage", "nb_utils",
                              "screen_retriever", "sqlite3_flutter_libs", "tray_manager", "url_launcher",
                              "window_manager"}) {
    SCOPED_TRACE(channel);
    g_autoptr(FlMethodResponse) response = invokeFromUi(engine_, channel, "getPlatformVersion", nullptr);
    ASSERT_TRUE(FL_IS_METHOD_SUCCESS_RESPONSE(response));
    FlValue* version = fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response));
    ASSERT_EQ(fl_value_get_type(version), FL_VALUE_TYPE_STRING);
    EXPECT_TRUE(g_str_has_prefix(fl_value_get_string(version), "Linux "));
  }
  // Without a view the window manager has no window to show.
  g_autoptr(FlMethodResponse) show = invokeFromUi(engine_, "window_manager", "show", nullptr);
  ASSERT_TRUE(FL_IS_METHOD_ERROR_RESPONSE(show));
  EXPECT_STREQ(fl_method_error_response_get_code(FL_METHOD_ERROR_RESPONSE(show)), "no_window");
}

}  // namespace
