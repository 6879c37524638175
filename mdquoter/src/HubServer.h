// Public header of mdquoter_core.
// The quoter's RPC server: the quoter protocol's functions run on its handler table; it logs its
// subscribers' connections and, when one fails, has the book drop what that subscriber held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <log4cxx/logger.h>

#include "mdquoter/utils/Configuration.h"
#include "net/RPCServer.h"

namespace mdquoter {

class CVssManager;

class CHubServer : public net::RPCServer {
public:
    // Listens at once (the framework's server throws for a host that is not numeric or a busy
    // port); accepts once the I/O service runs after start(). The service must outlive the hub.
    CHubServer(const std::string& host, uint16_t port, const std::shared_ptr<boost::asio::io_context>& io,
               const std::shared_ptr<utils::Configuration>& configuration, const log4cxx::LoggerPtr& logger,
               const net::NetTimings& timings = net::NetTimings());

    // Neither passes the event to the handler table nor arms a receive watchdog: subscribers
    // stay connected however long they are silent.
    void onConnected(const net::NetConnectionPtr& conn) override;
    void onError(const net::ErrorCode& ec, const net::NetConnectionPtr& conn) override;
    // Subscribers get connections whose output queue shares the bytes of the quote messages.
    net::NetConnectionPtr createConnection() override;

    void setManager(const std::shared_ptr<CVssManager>& manager);
    std::shared_ptr<CVssManager> manager() const;

    // Enters the five functions of the quoter protocol, each bound to the manager.
    void registerFunctions(const std::shared_ptr<CVssManager>& manager);

private:
    std::shared_ptr<utils::Configuration> m_configuration;
    log4cxx::LoggerPtr m_logger;
    mutable std::mutex m_managerLock;
    std::shared_ptr<CVssManager> m_manager;
    std::shared_ptr<class WriteStarter> m_writeStarter;
};

}  // namespace mdquoter
