// The system side of a desktop session's authorisation, inside a GUI test's
// private mount namespace: a system D-Bus daemon on /run/dbus/system_bus_socket
// (the test's own /run), Debian's polkitd on it, rules and action files on
// private tmpfs mounts over /etc/polkit-1/rules.d and
// /usr/share/polkit-1/actions, and a private /etc/shadow for test passwords.
// pkexec run by test processes talks to this polkitd like to a system's.
#pragma once

#include <string>
#include <vector>

#include "tests/runner/gui_session.h"

namespace velnor::test::gui {

// Starts the bus and polkitd; called once as root after startSession().
// `extraActions` are action files added to the stock ones.
void startPolkit(const std::vector<std::string>& extraActions = {});
void stopPolkit();

// Writes (or with empty text removes) a rules file and waits until polkitd
// has loaded the new rule set.
void setPolkitRules(const std::string& name, const std::string& javascript);

// Gives `user` a password that PAM (and so polkit's authentication helper)
// accepts.
void setPassword(const TestUser& user, const std::string& password);

// What polkitd printed so far.
std::string polkitLog();

// A test authentication agent for process `pid`, run as `user`; answers as
// `mode` says (right, wrong, dismiss, hold; see polkit_test_agent.cpp), in
// the language `lang`. Returns once polkitd knows it; its output goes to `log`.
Process startAgent(const TestUser& user, pid_t pid, const std::string& mode, const std::string& password,
                   const std::string& log, const std::string& lang = "C.UTF-8");

}  // namespace velnor::test::gui
