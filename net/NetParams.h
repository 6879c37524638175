// Public header of krframework.
// Timer intervals and the parameter records with which servers, clients and the RPC engine are
// configured.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace net {

// Every timer interval of the framework's connections, servers and clients. The defaults are the
// system's; only tests shorten them.
struct NetTimings {
    // A client connection checks this often, and sends a heart-beat when it has written nothing
    // for more than this long.
    std::chrono::milliseconds heartbeatInterval{5000};
    // The receive watchdog checks this often and closes a connection silent for this long.
    std::chrono::milliseconds receiveTimeout{30000};
    // A server accepts again this long after an accept error.
    std::chrono::milliseconds acceptRetry{3000};
    // A plain network client connects again this long after a failure.
    std::chrono::milliseconds reconnectDelay{3000};
};

// Server parameters: a timeout above 0 arms the receive watchdog of every accepted connection.
struct NetServerParam {
    std::string address;  // host:port
    int timeout = 30;
};

// Client parameters: a timeout above 0 arms the receive watchdog and a heartbeat above 0 starts
// the heart-beat timer of each new connection; a retry above 0 connects again after that many
// seconds. The values only switch the timers on: their periods come from NetTimings.
struct NetClientParam {
    std::string address;  // host:port
    bool useNameService = false;
    int timeout = 30;
    int heartbeat = 5;
    int retry = -1;
};

// Parameters of the RPC engine.
struct RPCEngineParam {
    int ioThreads = 1;
    int workThreads = 1;
    std::string nameServiceAddress;
    std::string serviceTag;
    std::map<std::string, std::string> services;
    std::map<std::string, std::string> options;
};

}  // namespace net
