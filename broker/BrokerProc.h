// Internal to broker/: included by its own source files only.
// Start-up of the broker host program.
#pragma once

#include <boost/thread/thread.hpp>

namespace broker {

// Reads the INI file at path, sets up logging, loads the modules and opens the server; the host's
// I/O thread and the module threads join threads. 0 when running, 1 when the server cannot listen.
int brokerProc(const char* path, boost::thread_group& threads);

}  // namespace broker
