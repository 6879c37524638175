#include "projects/Project.h"

#include <set>

#include <boost/asio/post.hpp>

#include "TraderClient/TraderClient.h"
#include "TraderClient/TraderClientManager.h"
#include "projects/ProjectInternal.h"
#include "projects/ProjectSession.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "utils/BsonUtils.h"
#include "utils/KeySeparator.h"
#include "utils/LogCenter.h"
#include "utils/LoopThread.h"
#include "webconfig/ServiceWebConfig.h"

// A project's construction, its task-group store, its entries and what it tells its users.

namespace zaduviriv {

namespace {

std::mutex s_clientFinderMutex;
ProjectClientFinder s_clientFinder;

}  // namespace

const char* const CFtProject::kSystemUser = "系统";

void setProjectClientFinder(ProjectClientFinder finder) {
    std::lock_guard<std::mutex> lock(s_clientFinderMutex);
    s_clientFinder = std::move(finder);
}

std::shared_ptr<CTraderClient> findProjectClient(const std::string& user, const CAccountInfo& account) {
    ProjectClientFinder finder;
    {
        std::lock_guard<std::mutex> lock(s_clientFinderMutex);
        finder = s_clientFinder;
    }
    return finder ? finder(user, account) : CTraderClientManager::instance()->findClient(user, account);
}

std::string projectStatusName(const CFtProjectConfig& config) {
    switch (config.m_nStatus) {
        case 0: return "进行中";
        case 1: return "被中止";
        case 2: return "被暂停";
        default: return std::string();
    }
}

bool projectHasAccount(const CFtProjectConfig& config, const CAccountInfo& account) {
    for (const CAccountInfo& member : config.m_accounts)
        if (!(member < account) && !(account < member)) return true;
    return false;
}

CFtProject::CFtProject(const std::string& owner, const std::string& projectName, boost::asio::io_context& ioService,
                       utils::Arrivals* arrivals)
    : m_strProjectName(projectName), m_strand(boost::asio::make_strand(ioService)), m_pArrivals(arrivals), m_strOwner(owner) {
    loadTaskGroups();
}

CFtProject::~CFtProject() = default;

void CFtProject::postWork(const char* what, std::function<void()> work) {
    boost::asio::post(m_strand, [self = shared_from_this(), what, work = std::move(work)] {
        if (self->m_pArrivals) self->m_pArrivals->taken.fetch_add(1, std::memory_order_relaxed);
        // The pushes this work hands to the users' threads leave together when it ends.
        const utils::PostBatch batch;
        // A throw must not end a worker thread of the pool.
        try {
            work();
        } catch (...) {
            KR_LOG(utils::LOG_ERROR, "Project %s of %s : %s failed : %s", self->m_strProjectName.c_str(),
                   self->m_strOwner.c_str(), what, utils::exceptionText());
        }
    });
    if (m_pArrivals) m_pArrivals->posted.fetch_add(1, std::memory_order_release);
}

void CFtProject::afterSaved(std::function<void()> effect) {
    {
        // Behind a save still to come: the effect must not overtake the change it shows.
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        if (m_bGroupSaveDue) {
            m_effectsAfterSave.push_back(std::move(effect));
            return;
        }
    }
    // The store's waiter holds the project weakly: a project dropped meanwhile ends on its owner's side.
    m_saved.run(std::move(effect), [weak = weak_from_this()](std::function<void()> ready) {
        if (const std::shared_ptr<CFtProject> self = weak.lock()) self->postWork("afterSaved", std::move(ready));
    });
}

std::shared_ptr<const CFtProjectConfig> CFtProject::getConfig() const {
    CServiceWebConfig* configs = CServiceWebConfig::instance();
    // Read before the configuration: a change after it makes the next call read again.
    const std::uint64_t generation = CServiceWebConfig::generation();
    std::lock_guard<std::mutex> lock(m_configLock);
    if (!m_config || m_nConfigGeneration != generation) {
        m_config = std::make_shared<const CFtProjectConfig>(configs->getProject(m_strOwner, m_strProjectName));
        m_nConfigGeneration = generation;
    }
    return m_config;
}

// ---- Store and groups.

std::string CFtProject::getStoreKey() const {
    return "taskGroup_" + m_strProjectName + utils::kKeySeparator + m_strOwner;
}

void CFtProject::loadTaskGroups() {
    // Constructor only, so no other thread sees the project yet. It takes none of the project's
    // locks: the registry constructs under its own lock, and project locks must never be ordered
    // under it (a project's work asks the center, whose user lock is held while the registry is asked).
    const bson::BSONObj doc = CPersistService::instance()->get(getStoreKey(), STORE_TRADE_DATA);
    if (doc.isEmpty()) return;
    int64_t lastId = 0;
    if (utils::getBsonInt64(doc, lastId, "maxId")) m_nLastGroupId = lastId;
    const bson::BSONElement groups = doc["taskGroup"];
    if (groups.type() != bson::Array) return;
    for (const bson::BSONElement& item : groups.Array()) {
        // One damaged group must not cost the others.
        try {
            auto group = std::make_shared<CFtTaskGroupDetail>();
            group->fromBson(item.Obj());
            m_taskGroups[group->m_nGroupId] = group;
        } catch (...) {
            KR_LOG(utils::LOG_ERROR, "Project %s of %s : skip a stored task group that does not read : %s",
                   m_strProjectName.c_str(), m_strOwner.c_str(), utils::exceptionText());
        }
    }
}

void CFtProject::saveTaskGroups() {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    bson::BSONObj rest;
    {
        std::lock_guard<std::recursive_mutex> idLock(m_idLock);
        bson::BSONObjBuilder b;
        b.append("maxId", static_cast<long long>(m_nLastGroupId));
        rest = b.obj();
    }
    // Only the groups marked since the last save are compared and encoded again, and the store
    // writes only their changes; the whole day's groups are walked after a change of them all.
    CRecordChanges changes = m_savedGroups.save(
        m_bAllGroupsChanged,
        [this](const auto& visit) {
            for (const int64_t id : m_changedGroups) {
                const auto it = m_taskGroups.find(id);
                visit(id, it == m_taskGroups.end() || !it->second ? nullptr : it->second.get());
            }
        },
        [this](int64_t id) { return m_changedGroups.count(id) != 0; }, m_taskGroups.size(),
        [](const CFtTaskGroupDetail& a, const CFtTaskGroupDetail& b) { return a.m_nGroupId < b.m_nGroupId; },
        [this](const auto& visit) {
            for (const auto& entry : m_taskGroups) visit(entry.first, *entry.second);
        },
        "taskGroup", rest);
    m_changedGroups.clear();
    m_bAllGroupsChanged = false;
    // Written by the store's next flush; the pushes and replies that follow go through afterSaved.
    if (!CPersistService::instance()->putChanges(getStoreKey(), STORE_TRADE_DATA, std::move(changes)))
        KR_LOG(utils::LOG_ERROR, "Project %s of %s : task groups not saved.", m_strProjectName.c_str(),
               m_strOwner.c_str());
    m_bGroupSaveDue = false;
    std::vector<std::function<void()>> waiting;
    waiting.swap(m_effectsAfterSave);
    for (std::function<void()>& effect : waiting) afterSaved(std::move(effect));
}

void CFtProject::saveTaskGroupsSoon() {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    if (m_bGroupSaveDue) return;
    m_bGroupSaveDue = true;
    // A save in between (any save takes every marked group) leaves this one nothing to do.
    postWork("saveTaskGroups", [this] {
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        if (m_bGroupSaveDue) saveTaskGroups();
    });
}

void CFtProject::markGroupChanged(int64_t groupId) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    if (!m_bAllGroupsChanged) m_changedGroups.insert(groupId);
}

void CFtProject::markAllGroupsChanged() {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    m_bAllGroupsChanged = true;
    m_changedGroups.clear();
}

CFtProject::TaskGroupPtr CFtProject::findTaskGroup(int64_t groupId) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    const auto it = m_taskGroups.find(groupId);
    return it == m_taskGroups.end() ? nullptr : it->second;
}

std::vector<CFtProject::TaskGroupPtr> CFtProject::getTaskGroups() {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    std::vector<TaskGroupPtr> copies;
    copies.reserve(m_taskGroups.size());
    for (const auto& entry : m_taskGroups) copies.push_back(std::make_shared<CFtTaskGroupDetail>(*entry.second));
    return copies;
}

int CFtProject::nextGroupId() {
    std::lock_guard<std::recursive_mutex> lock(m_idLock);
    ++m_nLastGroupId;
    return static_cast<int>(static_cast<uint32_t>(m_nLastGroupId));
}

// ---- Entries.

void CFtProject::createTaskGroup(const std::vector<CFtTaskGroupParam>& params, int groupType, const std::string& user,
                                 const std::string& source, const ResultCallback& callback, bool handOver) {
    if (!m_bActive) {
        if (callback) callback(-1);
        return;
    }
    postWork("createTaskGroup", [this, params, groupType, user, source, callback, handOver] {
        doCreateTaskGroup(user, params, groupType, source, callback, handOver);
    });
}

void CFtProject::transmitTask(int groupId) {
    {
        std::lock_guard<std::mutex> lock(m_handedOverLock);
        if (m_handedOver.erase(groupId) != 0) return;
    }
    if (!m_bActive) return;
    // From the creation's answer, which runs on the strand once the group is on disk: the hand-over
    // follows at once rather than behind every creation queued meanwhile, so the group's order
    // is not held up a second time by the queue its request already waited in.
    if (m_strand.running_in_this_thread()) {
        tryTransmitTask(groupId);
        return;
    }
    postWork("transmitTask", [this, groupId] { tryTransmitTask(groupId); });
}

bool CFtProject::updateTaskGroup(int groupId, int op, const std::string& user, const std::string& reason) {
    KR_LOG(utils::LOG_INFO, "Trader user update task group (%d) : operator by user %s. reason", groupId,
           user.c_str());
    if (!m_bActive) {
        notifyUser(user, m_strProjectName, "未找到对应的任务！");
        return true;
    }
    postWork("updateTaskGroup",
             [this, groupId, op, user, reason] { doUpdateTaskGroup(groupId, op, user, reason, true); });
    return true;
}

bool CFtProject::updateTask(const CFtTaskDetail& task, int op, const std::string& user, const std::string& reason) {
    if (m_bActive) postWork("updateTask", [this, task, op, user, reason] { doUpdateTask(task, op, user, reason, true); });
    return true;
}

void CFtProject::cancelAll(const CAccountInfo& account, const std::string& user, const std::string& reason) {
    if (m_bActive) postWork("cancelAll", [this, account, user, reason] { doCancelAll(account, user, reason); });
}

void CFtProject::cancelAllByTaskGroup(const std::string& user) {
    if (m_bActive) postWork("cancelAllByTaskGroup", [this, user] { doCancelAllByTaskGroup(user); });
}

void CFtProject::onUserOnline(const std::string& user) {
    if (m_bActive) postWork("onUserOnline", [this, user] { onUserOnlineWorker(user); });
}

void CFtProject::onUserOffline(const std::string& user) {
    if (m_bActive) postWork("onUserOffline", [this, user] { onUserOfflineWorker(user); });
}

void CFtProject::onUserLogin(const std::string& user, bool idle) {
    if (m_bActive) postWork("onUserLogin", [this, user, idle] { setUserOnlineForAccounts(user, !idle); });
}

void CFtProject::start() {
    postWork("start", [this] { doStart(); });
}

void CFtProject::doStart() {
    refresh();
    const std::shared_ptr<const CFtProjectConfig> config = getConfig();
    for (const CAccountInfo& account : config->m_accounts) syncUserOnlineFlags(account);
    // A user whose connections came before the project (its configuration arrives after the
    // login, or a restart rebuilt the project) never told it so: it gets the hand-over and the
    // on-line flags it would have got by logging in now.
    std::set<std::string> told;
    for (const std::string& user : projects::projectUsers(*getConfig())) {
        const IProjectSession* session = sessionOf(user);
        if (session && session->hasAddresses() && told.insert(user).second) onUserOnlineWorker(user);
    }
}

// ---- Users.

IProjectSession* CFtProject::sessionOf(const std::string& user) {
    return user == kSystemUser ? nullptr : findProjectSession(user);
}

void CFtProject::notifyUser(const std::string& user, const std::string& projectName, const std::string& text) {
    if (IProjectSession* session = sessionOf(user)) session->sendServerMsg(projectName, text);
}

void CFtProject::pushTaskGroup(int taskId, const CFtTaskGroupDetail& group) {
    std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
    CFtTaskGroupDetail copy = group;
    if (copy.m_strMsg.empty()) copy.m_strMsg = taskStatusText(copy.m_eStatus);
    if (taskId != -1) {
        std::vector<CFtTaskDetail> only;
        for (const CFtTaskDetail& task : copy.m_vTasks)
            if (task.m_nTaskId == taskId) only.push_back(task);
        copy.m_vTasks.swap(only);
    }
    afterSaved([this, copy = std::move(copy)] {
        for (const std::string& user : projects::projectUsers(*getConfig())) pushTaskGroupToUser(copy, user);
    });
}

void CFtProject::pushTaskGroupToUser(const CFtTaskGroupDetail& group, const std::string& user) {
    if (IProjectSession* session = sessionOf(user)) session->onUpdateTaskGroup(group);
}

std::shared_ptr<CTraderClient> CFtProject::getTraderClient(const CAccountInfo& account) {
    const std::string key = account.toKey();
    const std::shared_ptr<const CFtProjectConfig> config = getConfig();
    for (const CAccountInfo& member : config->m_accounts)
        if (member.toKey() == key) return findProjectClient(m_strOwner, account);
    return nullptr;
}

void CFtProject::syncUserOnlineFlags(const CAccountInfo& account) {
    for (const std::string& user : projects::projectUsers(*getConfig()))
        // A user without a session keeps the flag the sub-account has.
        if (IProjectSession* session = sessionOf(user)) setUserOnlineForAccount(user, account, !session->isIdle());
}

void CFtProject::setUserOnlineForAccounts(const std::string& user, bool online) {
    const std::shared_ptr<const CFtProjectConfig> config = getConfig();
    for (const CAccountInfo& account : config->m_accounts) setUserOnlineForAccount(user, account, online);
}

void CFtProject::setUserOnlineForAccount(const std::string& user, const CAccountInfo& account, bool online) {
    if (auto client = findProjectClient(user, account)) client->setUserOnline(user, online, account.m_strSubAccount);
}

}  // namespace zaduviriv
