// Public header of sessions.
// The base of a per-user session: the user's identity and the thread that runs all of its work.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "records/AccountInfo.h"

namespace zaduviriv {

class IServiceClient {
public:
    explicit IServiceClient(const ClientInfo& client);
    virtual ~IServiceClient();
    IServiceClient(const IServiceClient&) = delete;
    IServiceClient& operator=(const IServiceClient&) = delete;

    // Creates the session thread, which runs m_ioService until the process ends.
    void startThread();

protected:
    // The session thread's body: runs m_ioService; work that throws is logged and the loop goes on.
    void runThread();

    ClientInfo m_clientInfo;  // fixed at construction
    boost::asio::io_context m_ioService;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_pWork;
    std::unique_ptr<std::thread> m_pThread;
};

}  // namespace zaduviriv
