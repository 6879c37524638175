// Public header of krframework.
// The process-wide RPC engine: holds the name-service stub through which an RPC client configured
// with useNameService finds its server. The engine is inert (its stub has no connection) until
// useNameServer gives it one; it then runs its own I/O threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/NameService.h"
#include "net/NetParams.h"
#include "net/ServerResolver.h"
#include "utils/LoopThread.h"

namespace net {

class RPCEngine : public rpc_NameService_client,
                  public ServerResolver,
                  public std::enable_shared_from_this<RPCEngine> {
public:
    // Created on the first call, when it becomes the process's server resolver; destroyed at
    // process exit (its threads are joined then).
    static std::shared_ptr<RPCEngine> instance();
    ~RPCEngine() override;
    RPCEngine(const RPCEngine&) = delete;
    RPCEngine& operator=(const RPCEngine&) = delete;

    // Connects the stub to the name server at "host:port" (blocking, so never on the engine's own
    // threads) and returns the connect's error document, empty on success. The link connects again
    // one retry unit after every loss. A previous name server is dropped first.
    bson::BSONObj useNameServer(const std::string& address, const RPCClientTimings& timings = RPCClientTimings());
    // Drops the name server: the engine is inert again.
    void dropNameServer();

    // Asks the name server for the tag's address; false while the engine is inert.
    bool resolve(const std::string& tag, Reply reply) override;

    RPCEngineParam param() const;
    boost::asio::io_context& ioService() { return m_ioPool.io(); }
    boost::asio::io_context& workService() { return m_workPool.io(); }

private:
    RPCEngine();
    void startThreads();

    // "krRpcIo0" on and "krRpcWork0" on, started by the first name server; a handler that throws
    // ends the process.
    utils::LoopThreadPool m_ioPool{"krRpcIo", utils::EOnThrow::EndProcess};
    utils::LoopThreadPool m_workPool{"krRpcWork", utils::EOnThrow::EndProcess};
    mutable std::mutex m_mutex;  // guards the parameters
    RPCEngineParam m_param;
};

}  // namespace net
