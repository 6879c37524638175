// Public header of projects.
// What a project needs of a user's session (the session of client id 3 of the user name): server
// messages, task-group pushes, account messages and the user's presence. The sessions layer
// implements it and installs the finder; until then, and in a process without sessions, the
// finder finds nobody, so nobody gets messages or pushes.
#pragma once

#include <functional>
#include <string>

#include "records/AccountInfo.h"
#include "records/TaskRecords.h"

namespace zaduviriv {

// Every operation may be called from any thread.
class IProjectSession {
public:
    virtual ~IProjectSession() = default;

    // Stores and pushes a server message of the project to the user.
    virtual void sendServerMsg(const std::string& project, const std::string& text) = 0;
    // Pushes "pushTaskGroup" with the group to the user's connections.
    virtual void onUpdateTaskGroup(const CFtTaskGroupDetail& group) = 0;
    // A message about the account: a server message of each of the user's projects holding it.
    virtual void onSendMsg(const CAccountInfo& account, const std::string& text) = 0;
    // Whether the user has been idle since the last activity check.
    virtual bool isIdle() const = 0;
    // Whether the user has at least one connection.
    virtual bool hasAddresses() const = 0;
};

// The session of the user name, or null. Sessions live for the life of the process.
using ProjectSessionFinder = std::function<IProjectSession*(const std::string& user)>;

// Replaces the finder (an empty one finds nobody). Safe against concurrent lookups.
void setProjectSessionFinder(ProjectSessionFinder finder);
// The session of the user through the installed finder; null when there is none.
IProjectSession* findProjectSession(const std::string& user);

}  // namespace zaduviriv
