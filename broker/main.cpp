/*
 * Takes the configuration path from the command line, starts the broker with it and then waits on
 * the broker's threads.
 */
#include <cstdio>
#include <cstring>

#include <boost/thread/thread.hpp>

#include "BrokerProc.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "";
    // A path of blanks only counts as missing: strspn skips them and lands on the terminator.
    if (path[std::strspn(path, " \t")] == '\0') {
        std::printf("Usage:\n");
        std::printf("Broker.exe  <config file name>\n");
        return 0;
    }
    boost::thread_group threads;
    const int rc = broker::brokerProc(path, threads);
    if (rc != 0) return rc;
    threads.join_all();
    return 0;
}
