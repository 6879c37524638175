/*
 * Runs the quoter on the config file named by the first argument, then waits for the thread group
 * handed to the start-up call.
 */
#include <cstdio>
#include <cstring>

#include <boost/thread/thread.hpp>

#include "MdQuoter.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "";
    if (path[std::strspn(path, " \t")] == '\0') {
        std::printf("Usage: mdquoter <config file>\n");
        return 0;
    }
    boost::thread_group threads;
    const int rc = mdquoter::mdquoterProc(path, threads);
    if (rc != 0) return rc;
    threads.join_all();
    return 0;
}
