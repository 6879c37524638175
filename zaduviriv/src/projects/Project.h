// Public header of projects.
// A project of a user: one account group traded together, with its task groups (one order
// instruction each, made of one order task per account and order), their store record in
// "KrTradeData", their synchronisation with the tasks in the sub-accounts, and the trader-client
// signals of the project's accounts. All posted work of one project runs on its strand of the
// project registry's pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/signals2/connection.hpp>

#include "records/AccountInfo.h"
#include "records/ClientProtocol.h"
#include "records/TaskRecords.h"
#include "records/TradeConfig.h"
#include "store/EncodedEntries.h"
#include "store/PersistService.h"
#include "utils/LoopThread.h"

namespace zaduviriv {

class CTraderClient;
class IProjectSession;
// Defined only in tests: reaches the task-group map, the strand and the private workers.
struct ProjectTestAccess;

// The trader client of (user name, account), or empty.
using ProjectClientFinder =
    std::function<std::shared_ptr<CTraderClient>(const std::string& user, const CAccountInfo& account)>;
// Replaces how projects find trader clients; an empty finder restores the default, the
// trader-client manager. Safe against concurrent lookups.
void setProjectClientFinder(ProjectClientFinder finder);
std::shared_ptr<CTraderClient> findProjectClient(const std::string& user, const CAccountInfo& account);

// "进行中", "被中止", "被暂停" for the statuses 0, 1 and 2; the empty text for any other.
std::string projectStatusName(const CFtProjectConfig& config);
// Whether the configuration lists the account: equal platform, broker, account type, account id
// and sub-account. Passwords and names take no part (stored tasks carry a blank password).
bool projectHasAccount(const CFtProjectConfig& config, const CAccountInfo& account);

// Always held by a shared pointer: every posted handler and every signal slot holds one.
//
// Locks: the task-group lock guards the map and every group in it; each change and each copy of a
// group is made under it, and it is taken before a trader client's lock, never after. Slots run
// on trader-client threads and only read the configuration, copy and post: they never take it.
class CFtProject : public std::enable_shared_from_this<CFtProject> {
public:
    using TaskGroupPtr = std::shared_ptr<CFtTaskGroupDetail>;
    using TaskGroupMap = std::map<int64_t, TaskGroupPtr>;
    using TaskList = std::vector<std::shared_ptr<CFtTaskDetail>>;
    // The group id of a created instruction, or -1.
    using ResultCallback = std::function<void(int)>;

    // The fixed user name of the service itself: it may give every instruction and operation and
    // never has a session.
    static const char* const kSystemUser;

    // Loads the stored groups. Created inactive.
    // arrivals (may be null): its loop's count of work posted and begun, for the loop's idle spin.
    CFtProject(const std::string& owner, const std::string& projectName, boost::asio::io_context& ioService,
               utils::Arrivals* arrivals = nullptr);
    virtual ~CFtProject();
    CFtProject(const CFtProject&) = delete;
    CFtProject& operator=(const CFtProject&) = delete;

    const std::string& getOwner() const { return m_strOwner; }
    const std::string& getProjectName() const { return m_strProjectName; }
    // Set and cleared by the registry; every entry checks it.
    void setActive(bool active) { m_bActive = active; }
    bool isActive() const { return m_bActive; }

    // ---- Entries, callable from any thread: each checks the active flag and posts its work.
    // With handOver (the trade user's creation), a created group's hand-over follows on the strand
    // at once, its saves sharing the creation's flush; the callback then runs on the thread that
    // completed that flush, before the flush releases any push or order of the hand-over, and
    // the transmitTask that follows it finds the hand-over made.
    void createTaskGroup(const std::vector<CFtTaskGroupParam>& params, int groupType, const std::string& user,
                         const std::string& source, const ResultCallback& callback, bool handOver = false);
    // Runs the hand-over at once when called on the strand (from the creation's answer); nothing
    // when the creation made it already.
    void transmitTask(int groupId);
    // Always true; an inactive project tells the user "未找到对应的任务！".
    bool updateTaskGroup(int groupId, int op, const std::string& user, const std::string& reason);
    bool updateTask(const CFtTaskDetail& task, int op, const std::string& user, const std::string& reason);
    void cancelAll(const CAccountInfo& account, const std::string& user, const std::string& reason);
    void cancelAllByTaskGroup(const std::string& user);
    void onUserOnline(const std::string& user);
    void onUserOffline(const std::string& user);
    // idle false: a request ended an idle period; true: the activity check found the user idle.
    void onUserLogin(const std::string& user, bool idle);
    // Posts doStart, active or not.
    void start();

    // ---- Called directly, on the caller's thread.
    // New copies of every group, in id order.
    std::vector<TaskGroupPtr> getTaskGroups();
    // Connects the project to the trader clients of accounts that joined its configuration,
    // disconnects it from those of accounts that left and ends their tasks; pushes every
    // unfinished group.
    void refresh();
    // Copies the presence of every project user who has a session into the account's sub-account.
    void syncUserOnlineFlags(const CAccountInfo& account);

    // ---- Store and groups.
    void loadTaskGroups();
    // Saves the marked groups; the effects that waited for the next save go to the store's gate.
    void saveTaskGroups();
    // Saves the marked groups once the work queued before on the strand has run: the reports
    // of a burst share one save. Effects asked for meanwhile wait for that save.
    void saveTaskGroupsSoon();
    // Marks a group as changed for the next save (under m_taskGroupLock); every change of a
    // group must mark it, or the save keeps its old copy.
    void markGroupChanged(int64_t groupId);
    void markAllGroupsChanged();
    // The group itself (changed only on the strand, under the task-group lock), or empty.
    TaskGroupPtr findTaskGroup(int64_t groupId);
    // The next group id: never reused, the first is 1.
    int nextGroupId();
    // "taskGroup_" + project name + "____" + owner.
    std::string getStoreKey() const;

    // ---- Users.
    // A server message to the user's session; nobody without one.
    void notifyUser(const std::string& user, const std::string& projectName, const std::string& text);
    // A copy of the group (only the task of that id unless it is -1; an empty message becomes the
    // status text) to every order-giving user and then the closer.
    void pushTaskGroup(int taskId, const CFtTaskGroupDetail& group);
    void pushTaskGroupToUser(const CFtTaskGroupDetail& group, const std::string& user);
    // The owner's trader client of a configured account, or empty.
    std::shared_ptr<CTraderClient> getTraderClient(const CAccountInfo& account);
    void setUserOnlineForAccounts(const std::string& user, bool online);
    void setUserOnlineForAccount(const std::string& user, const CAccountInfo& account, bool online);
    // The project's current configuration: a snapshot kept until the configuration changes, so
    // that the steps of a group (its checks, syncs and pushes) copy none of it.
    std::shared_ptr<const CFtProjectConfig> getConfig() const;

    // ---- Synchronisation with the tasks.
    // Saves, hands every task its group's state, pushes the whole group.
    void applyTaskGroup(const TaskGroupPtr& group);
    // Brings one task in its sub-account in line with its group.
    void syncTask(CFtTaskDetail task);
    // Derives the group's state from its tasks.
    void updateGroupStatus(CFtTaskGroupDetail& group);

protected:
    friend struct ProjectTestAccess;

    // Posts the work onto the strand with the project held; an exception it throws is logged.
    void postWork(const char* what, std::function<void()> work);
    // Runs the effect (a push, a reply) once the task groups saved so far are on disk: at once
    // when nothing waits, else later on the strand, in the order of the calls. The strand goes
    // on with other work meanwhile.
    void afterSaved(std::function<void()> effect);

    void doStart();
    void onUserOnlineWorker(const std::string& user);
    void onUserOfflineWorker(const std::string& user);

    // ---- Task-group creation.
    void doCreateTaskGroup(const std::string& user, const std::vector<CFtTaskGroupParam>& params, int groupType,
                           const std::string& source, const ResultCallback& callback, bool handOver = false);
    // The project's state, the user's right, the parameters and a combination's legs: false, the
    // user told why, when the instruction is refused before any task exists.
    bool checkTaskGroupRequest(const std::string& user, const std::vector<CFtTaskGroupParam>& params, int groupType);
    // The tasks of every parameter, registered as one group: its id, or -1 when none was made. A
    // parameter without tasks fails the whole instruction (its tasks removed) unless they stand alone.
    int createGroupTasks(const std::string& user, const std::vector<CFtTaskGroupParam>& params, int groupType,
                         const std::string& source);
    bool checkInstrumentCompliance(const CFtTaskGroupParam& param, const std::string& user, int groupType,
                                   TaskList& tasks);
    bool splitByWeights(const std::vector<CAccountInfo>& accounts, const std::vector<int>& weights,
                        const CFtPlaceOrderParam& param, const std::string& user, int groupType, TaskList& tasks);
    bool splitEqually(const std::vector<CAccountInfo>& accounts, const CFtPlaceOrderParam& param,
                      const std::string& user, int groupType, TaskList& tasks);
    bool orderEachAccount(const std::vector<CAccountInfo>& accounts, const CFtPlaceOrderParam& param,
                          const std::string& user, int groupType, TaskList& tasks);
    void buildOrderParams(const CFtPlaceOrderParam& param, int groupType, const CAccountInfo& account,
                          const std::string& user, TaskList& tasks);
    int addTaskGroup(const TaskList& tasks, const std::string& user, const std::string& source);

    // ---- Task-group state machine and hand-over.
    void doUpdateTaskGroup(int groupId, int op, const std::string& user, const std::string& reason, bool report);
    void tryTransmitTask(int groupId);
    void transmitToNextUser(const TaskGroupPtr& group);
    void pauseSponsorGroups(int op, const std::string& user, const std::string& reason);
    void doUpdateTask(const CFtTaskDetail& task, int op, const std::string& user, const std::string& reason,
                      bool report);
    void doCancelAll(const CAccountInfo& account, const std::string& user, const std::string& reason);
    void doCancelAllByTaskGroup(const std::string& user);
    // Rejects the group by the system user when the project does not run or an account of its
    // tasks left the project; true when it may order.
    bool checkHandOver(const CFtTaskGroupDetail& group, const CFtProjectConfig& config, bool report);
    // The groups themselves that wait for the user's decision, in id order.
    std::vector<TaskGroupPtr> groupsWaitingFor(const std::string& user);

    // ---- Stop losses (slots, then their work on the strand).
    void onStopLossCheck(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders, bool runAtOnce);
    void buildStopLossTaskGroup(const CAccountInfo& account, const std::vector<CFtPlaceOrderParam>& orders,
                                bool runAtOnce);
    void createStopLossTask(bool runAtOnce, int groupId, const CAccountInfo& account);
    void sendAccountMessage(const CAccountInfo& account, const std::string& text);
    void onTaskStopLoss(const CFtTaskDetail& task);
    void runSystemTaskOp(const CFtTaskDetail& task);

    // ---- Task signals (slots, then their work on the strand).
    void onTaskDetail(const std::shared_ptr<CFtTaskDetail>& task);
    void doTaskDetail(const CFtTaskDetail& task);
    void onTaskRestored(const CFtTaskDetail& task);
    // Whether the group's copy of a restored task is behind it (status, traded volume or message).
    bool restoredTaskDiffers(const CFtTaskDetail& task);
    void onTradeDateChanged(const CAccountInfo& account, const std::string& tradingDay);
    void doTradeDateChanged(const CAccountInfo& account, const std::string& tradingDay);

    // The five slots connected to the client's signals, in their order.
    std::vector<boost::signals2::connection> connectClient(const std::shared_ptr<CTraderClient>& client);
    // The session of the user; null for the system user, who never has one.
    static IProjectSession* sessionOf(const std::string& user);

private:
    // Members in the order of the project's data model.
    std::string m_strProjectName;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    utils::Arrivals* m_pArrivals;
    CDurableGate m_saved;
    std::recursive_mutex m_taskGroupLock;
    TaskGroupMap m_taskGroups;
    // The groups as last saved, encoded; and the size of that record (under m_taskGroupLock).
    CEncodedEntries<int64_t, CFtTaskGroupDetail> m_savedGroups;
    // The groups changed since the last save (every change marks its group), or all of them:
    // a save compares and encodes only those (under m_taskGroupLock).
    std::set<int64_t> m_changedGroups;
    bool m_bAllGroupsChanged = true;
    // A save asked for by saveTaskGroupsSoon has not run; the effects that follow it, in order
    // (under m_taskGroupLock).
    bool m_bGroupSaveDue = false;
    std::vector<std::function<void()>> m_effectsAfterSave;
    std::recursive_mutex m_idLock;
    int64_t m_nLastGroupId = 0;
    std::atomic<bool> m_bActive{false};
    // The accounts (sub-account emptied) whose trader-client signals the project is connected
    // to, with those connections. Guarded by the task-group lock.
    std::map<CAccountInfo, std::vector<boost::signals2::connection>> m_connectedAccounts;
    std::string m_strOwner;
    // The configuration snapshot and the generation of the configurations it was taken at.
    mutable std::mutex m_configLock;
    // Groups whose creation made the hand-over, until their answer's transmitTask.
    std::mutex m_handedOverLock;
    std::set<int> m_handedOver;
    mutable std::shared_ptr<const CFtProjectConfig> m_config;
    mutable std::uint64_t m_nConfigGeneration = 0;
};

}  // namespace zaduviriv
