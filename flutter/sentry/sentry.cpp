// The crash-reporting library the client links. The client calls nothing in
// it; it only has to be found next to the program.
extern "C" __attribute__((visibility("default"))) int sentry_standin_version(void) { return 0; }
