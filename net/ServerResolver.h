// Public header of krframework.
// How an RPC client started with useNameService finds its server's address. The client
// knows only this interface; the RPC engine installs its name-service stub as the process's one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/bson/bson.h"

namespace net {

class ServerResolver {
public:
    // The address behind the tag, or an error document; runs once, on any thread.
    using Reply = std::function<void(const std::string& address, const bson::BSONObj& error)>;

    virtual ~ServerResolver() = default;
    // False when no name service is reachable: the reply is then never called.
    virtual bool resolve(const std::string& tag, Reply reply) = 0;
};

// The process's resolver (kept weakly: it must be owned elsewhere); null until one is installed.
void setServerResolver(std::weak_ptr<ServerResolver> resolver);
std::shared_ptr<ServerResolver> serverResolver();

}  // namespace net
