// A plug-in library that exports no module factory.
extern "C" __attribute__((visibility("default"))) int notABrokerModule() { return 1; }
