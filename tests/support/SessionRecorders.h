// Internal to tests/ and bench/: shared by the suites and the benchmarks.
// A recording stand-in of the proxy manager that the service center's tests install
// (kr_test_sessions); it answers from a table the test sets. Test executables only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/bson/bson.h"
#include "records/AccountInfo.h"
#include "sessions/ProxyManager.h"

namespace sessionrec {

// A proxy manager that records the center's calls and answers from setClient's table; a test
// center installs it in place of its own.
std::unique_ptr<zaduviriv::CProxyManager> makeRecordingProxy(zaduviriv::CServiceCenter* center);

// Every recorded call so far, in call order, e.g. "proxy.onRequest(login, 3)".
std::vector<std::string> calls();
// Forgets calls, identities and a held proxy start.
void clear();

// The proxy's view of a connection address: its identity and whether its login was accepted.
// A closed connection's entry goes (as the proxy drops its client).
void setClient(const std::string& address, const zaduviriv::ClientInfo& client, bool logined = true);
// While held, the proxy's start keeps its completion until releaseProxyStart.
void holdProxyStart();
void releaseProxyStart();

}  // namespace sessionrec
