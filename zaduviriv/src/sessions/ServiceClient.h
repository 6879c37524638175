// Public header of sessions.
// The base of a per-user session: the user's identity and the thread that runs all of its work.
#pragma once

#include <boost/asio/io_context.hpp>

#include "records/AccountInfo.h"
#include "utils/LoopThread.h"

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
    ClientInfo m_clientInfo;  // fixed at construction
    // The session thread ("krUser"): work that throws is logged and the loop goes on.
    utils::LoopThread m_loop;
    boost::asio::io_context& m_ioService;
};

}  // namespace zaduviriv
