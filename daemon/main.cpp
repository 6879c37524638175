// KrDaemon <configuration file>: guards the programs its configuration lists.
#include "daemon/DaemonMain.h"

int main(int argc, char** argv) { return kr::daemon::wWinMain(argc, argv); }
