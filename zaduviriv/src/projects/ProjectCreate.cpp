/*
 * Turns one order instruction into order tasks in the sub-accounts and a registered task group
 * that holds copies of them. A request passes the project-wide checks first; then each parameter
 * is spread over its accounts, and every way of spreading ends in the same per-account step, which
 * checks the order and creates the tasks. That step reports success only by appending to the task
 * list it is given, so an empty list, not a return value, means failure further up. The user hears
 * the reasons for a refusal through notifyUser, while the caller gets just a group id or -1.
 * Clients already hold the created tasks before the group exists, so an instruction that fails
 * halfway has to remove them again.
 */
#include "projects/Project.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <boost/format.hpp>

#include "TraderClient/QuoterClientManager.h"
#include "TraderClient/TraderClient.h"
#include "core/ExchangeProductCenter.h"
#include "projects/ProjectInternal.h"
#include "records/Numeric.h"
#include "records/OrderRules.h"
#include "store/PersistService.h"
#include "tasks/TaskParamCheck.h"
#include "utils/LogCenter.h"
#include "webconfig/ServiceWebConfig.h"

// Task-group creation: an order instruction checked for the project, the user, the combination,
// every instrument and every account, its volumes split over the accounts, its tasks created in
// the sub-accounts and registered as one task group.

namespace zaduviriv {

namespace {

// Serves two refusals: an instruction without parameters and a combination with fewer than two
// legs.
const char* const kNoParams = "[合规] 您未填写下单参数！";

// The lead of every refusal about one account (the space is a full-width one).
std::string accountLead(const CAccountInfo& account) { return "[合规]　账号" + account.getAccountName(); }

// The instrument's limit-order volumes; unset limits bound nothing.
struct VolumeLimits {
    // Starts as unset, so hasMin and hasMax must be asked before either number is compared with a
    // volume.
    int minVolume = utils::kUnsetInt;
    int maxVolume = utils::kUnsetInt;
    bool hasMin() const { return !utils::isUnset(minVolume); }
    bool hasMax() const { return !utils::isUnset(maxVolume); }
};

VolumeLimits volumeLimits(int platformId, const std::string& instrument) {
    const InstrumentDetail detail = CFtExchangeProductCenter::instance()->getInstrument(platformId, instrument);
    VolumeLimits limits;
    limits.minVolume = detail.MinLimitOrderVolume;
    limits.maxVolume = detail.MaxLimitOrderVolume;
    return limits;
}

// Checks the parameters against the product data of one platform. The answer holds for that
// platform alone, so accounts on different platforms each need their own call.
bool checkParamForPlatform(const CFtPlaceOrderParam& param, int platformId, std::string& error) {
    return checkTaskParam(param, platformId, CFtExchangeProductCenter::instance()->getPlatformProduct(platformId),
                          error);
}

// One account's share of a parameter's total volume while it is split.
struct SplitEntry {
    CAccountInfo account;
    // What the account can still take beyond its base volume. It is zero or negative when the
    // account has no room, and such an entry gets nothing of the remainder.
    int64_t spare = 0;
    int64_t weight = 0;
    // Begins as the proportional base share and grows while the remainder is handed out.
    int64_t volume = 0;
};

}  // namespace

// Runs checks and creation, then answers in one of three ways: at once for a refusal, after the
// save for a plain creation, or from the store's waiter when the hand-over follows directly.
void CFtProject::doCreateTaskGroup(const std::string& user, const std::vector<CFtTaskGroupParam>& params,
                                   int groupType, const std::string& source, const ResultCallback& callback,
                                   bool handOver) {
    // The caller hears exactly once, also when the creation throws.
    int result = -1;
    try {
        // The result stays -1 unless the request passes and a group is registered, so a failed
        // check and a throw reach the caller as the same refusal.
        if (checkTaskGroupRequest(user, params, groupType)) result = createGroupTasks(user, params, groupType, source);
    } catch (...) {
        KR_LOG(utils::LOG_ERROR, "Project %s of %s : createTaskGroup of %s failed : %s", m_strProjectName.c_str(),
               m_strOwner.c_str(), user.c_str(), utils::exceptionText());
    }
    // A created group is answered once it is on disk. A refusal depends on nothing saved: it is
    // answered at once, not after the flush and the pushes queued before it (a client that
    // matches answers to its requests in order would otherwise see deals of later groups first).
    if (result == -1) {
        if (callback) callback(result);
        return;
    }
    if (!handOver) {
        // The callback is captured by value because the effect may run later on the strand, after
        // this call has returned.
        if (callback) afterSaved([callback, result] { callback(result); });
        return;
    }
    // The hand-over's saves join the creation's flush (the store is woken when this work ends)
    // rather than waiting for a flush of their own after the answer. The answer waits on the store
    // itself: its waiter comes before those of the hand-over's pushes and order, so the flush's
    // thread answers first and only then releases them.
    {
        // The id must be listed before the waiter below is registered. The answer may run on
        // another thread, and its transmitTask has to find the id there to know that the hand-over
        // is already made.
        std::lock_guard<std::mutex> lock(m_handedOverLock);
        m_handedOver.insert(result);
    }
    // The waiter captures copies of the callback, the id and the project name instead of the
    // project, so it needs nothing of the project to be alive when the flush completes. The flag
    // it receives is ignored: the answer goes out with either value.
    CPersistService::instance()->whenDurable(STORE_TRADE_DATA, [callback, result, name = m_strProjectName](bool) {
        // The flushing thread runs other owners' waiters next: a throw must not reach it.
        try {
            if (callback) callback(result);
        } catch (...) {
            KR_LOG(utils::LOG_ERROR, "Project %s : the answer of group %d failed : %s", name.c_str(), result,
                   utils::exceptionText());
        }
    });
    m_saved.separate();
    tryTransmitTask(result);
}

// Tests what concerns the instruction as a whole, before any client creates a task, so a refusal
// here leaves nothing to undo. Volumes and single accounts are checked later, per parameter.
bool CFtProject::checkTaskGroupRequest(const std::string& user, const std::vector<CFtTaskGroupParam>& params,
                                       int groupType) {
    // The shared pointer keeps this snapshot alive for the whole method, so the reference stays
    // valid and all tests see the same configuration even if it is replaced meanwhile.
    const std::shared_ptr<const CFtProjectConfig> snapshot = getConfig();
    const CFtProjectConfig& config = *snapshot;
    if (config.m_nIndex == -1) {
        notifyUser(user, m_strProjectName, "[合规] 项目未找到！");
        return false;
    }
    if (config.m_nStatus == 1) {
        notifyUser(user, m_strProjectName, "[合规] 项目已过期！");
        return false;
    }
    if (config.m_nStatus == 2) {
        notifyUser(user, m_strProjectName, "[合规] 项目已暂停！");
        return false;
    }
    // Any status other than 0, 1 and 2 is refused without a message.
    if (config.m_nStatus != 0) return false;

    // A refused user still hears what else is wrong with the instruction.
    const bool mayOrder =
        user == kSystemUser || (!config.m_strOwner.empty() && user == config.m_strOwner) ||
        std::find(config.m_vUsers.begin(), config.m_vUsers.end(), user) != config.m_vUsers.end();
    // There is no return here: mayOrder is carried to the end and refuses the request there. An
    // empty owner in the configuration matches nobody, so a request with an empty user name does
    // not pass as the owner's.
    if (!mayOrder)
        notifyUser(user, m_strProjectName,
                   "[合规] 您没有下单权限, 只有投资经理或者平仓员可发起下单指令！");

    if (params.empty()) {
        notifyUser(user, m_strProjectName, kNoParams);
        return false;
    }
    // Refuses only when no parameter at all has an account. If just some lack one, those produce
    // no task later, which createGroupTasks then judges by the group type.
    if (std::all_of(params.begin(), params.end(), [](const CFtTaskGroupParam& p) { return p.account.empty(); })) {
        notifyUser(user, m_strProjectName, "[合规] 未选择账号！");
        return false;
    }
    // Both pair types need the first two parameters as legs. The pair is tested on the accounts of
    // the first leg, and one forbidding account refuses the whole instruction. An account without
    // a client is passed over here, since buildOrderParams refuses it later.
    if (groupType == TASK_GROUP_PAIR || groupType == TASK_GROUP_PAIR_ALT) {
        // A combination without its second leg cannot be checked.
        if (params.size() < 2) {
            notifyUser(user, m_strProjectName, kNoParams);
            return false;
        }
        const CFtPlaceOrderParam& first = params[0].param;
        const CFtPlaceOrderParam& second = params[1].param;
        for (const CAccountInfo& account : params[0].account) {
            const auto client = getTraderClient(account);
            if (client && !client->isCombinationAllowed(first.m_strStockCode, first.m_eOperationType,
                                                        second.m_strStockCode, second.m_eOperationType,
                                                        groupType, account.m_strSubAccount)) {
                notifyUser(user, m_strProjectName,
                           "[合规] 账号: " + params[0].account.front().getAccountName() + ", 组合 [" +
                               first.m_strStockCode + "," + second.m_strStockCode + "] 被限制交易");
                return false;
            }
        }
    }
    return mayOrder;
}

// Collects the tasks of all parameters before registering anything, so a group is made only once
// the fate of the whole instruction is known.
int CFtProject::createGroupTasks(const std::string& user, const std::vector<CFtTaskGroupParam>& params, int groupType,
                                 const std::string& source) {
    TaskList tasks;
    for (const CFtTaskGroupParam& param : params) {
        TaskList produced;
        // Catching per parameter keeps one failing parameter from ending the loop, so the cleanup
        // below still runs for the tasks of earlier ones. The outcome is then read from the
        // produced list alone.
        try {
            checkInstrumentCompliance(param, user, groupType, produced);
        } catch (...) {
            KR_LOG(utils::LOG_WARN, "Project %s of %s : an order parameter of %s on %s failed : %s",
                   m_strProjectName.c_str(), m_strOwner.c_str(), user.c_str(), param.param.m_strStockCode.c_str(),
                   utils::exceptionText());
        }
        if (!produced.empty()) {
            tasks.insert(tasks.end(), produced.begin(), produced.end());
            continue;
        }
        // Standalone parameters do not depend on each other: if the second of three yields no
        // task, the group is made of the first and third. With any other type the tasks of the
        // first are removed, the third is never tried and the answer is -1.
        if (groupType == TASK_GROUP_STANDALONE) continue;
        // The instruction fails whole: no task of it may stay in a sub-account.
        for (const auto& task : tasks)
            if (const auto client = findProjectClient(m_strOwner, task->m_accountInfo))
                client->removeTask(task->m_nTaskId, task->m_accountInfo.m_strSubAccount);
        return -1;
    }
    return tasks.empty() ? -1 : addTaskGroup(tasks, user, source);
}

// Chooses how a parameter is spread over its accounts. The return value is not used by
// createGroupTasks, which looks at the tasks list.
bool CFtProject::checkInstrumentCompliance(const CFtTaskGroupParam& param, const std::string& user, int groupType,
                                           TaskList& tasks) {
    if (!param.account.empty()) {
        std::string error;
        // Testing against the first account's platform reports a bad instrument once instead of
        // once per account. buildOrderParams repeats the test for each account's own platform.
        if (!checkParamForPlatform(param.param, param.account.front().m_nPlatformID, error)) {
            notifyUser(user, m_strProjectName, "[合规] 合约 [" + param.param.m_strStockCode + "]" + error);
            return false;
        }
    }
    // A single account takes the whole volume, so the position type and the weights are not looked
    // at.
    if (param.account.size() == 1) {
        buildOrderParams(param.param, groupType, param.account.front(), user, tasks);
        return true;
    }
    // For a volume of 10 on two accounts, type 0 plans 5 and 5, type 1 orders 10 on each, and type
    // 2 with weights 1 and 4 plans 2 and 8.
    switch (param.positionType) {
        case 0: splitEqually(param.account, param.param, user, groupType, tasks); break;
        case 1: orderEachAccount(param.account, param.param, user, groupType, tasks); break;
        case 2: splitByWeights(param.account, param.weights, param.param, user, groupType, tasks); break;
        // Caught and logged in createGroupTasks, where the parameter then counts as having
        // produced no task.
        default: throw std::runtime_error("分仓模式不合法");
    }
    return true;
}

// Nothing is split: each account orders the full volume, so the instruction's total is multiplied
// by the number of accounts.
bool CFtProject::orderEachAccount(const std::vector<CAccountInfo>& accounts, const CFtPlaceOrderParam& param,
                                  const std::string& user, int groupType, TaskList& tasks) {
    for (const CAccountInfo& account : accounts) buildOrderParams(param, groupType, account, user, tasks);
    return true;
}

// An equal split is a weighted one with weight 1 for each account. A volume of 10 on three
// accounts gives 3 each, and the last lot goes to the account with the most room.
bool CFtProject::splitEqually(const std::vector<CAccountInfo>& accounts, const CFtPlaceOrderParam& param,
                              const std::string& user, int groupType, TaskList& tasks) {
    return splitByWeights(accounts, std::vector<int>(accounts.size(), 1), param, user, groupType, tasks);
}

// Splits in two steps: a proportional base share in whole units for each account, then the
// remainder according to what the accounts can still order. Base shares that buildOrderParams
// later refuses are not moved to other accounts.
bool CFtProject::splitByWeights(const std::vector<CAccountInfo>& accounts, const std::vector<int>& weights,
                                const CFtPlaceOrderParam& param, const std::string& user, int groupType,
                                TaskList& tasks) {
    if (accounts.size() != weights.size()) {
        notifyUser(user, m_strProjectName, "账号数量与权重数量不匹配");
        return false;
    }
    if (accounts.empty()) return true;

    // A negative weight would hand another account more than the whole instruction: it counts as 0.
    std::vector<SplitEntry> entries(accounts.size());
    int64_t weightSum = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        entries[i].account = accounts[i];
        entries[i].weight = std::max(weights[i], 0);
        weightSum += entries[i].weight;
    }
    // With no positive weight the split falls back to equal shares, which also keeps the division
    // below from dividing by zero.
    if (weightSum == 0) {
        for (SplitEntry& e : entries) e.weight = 1;
        weightSum = static_cast<int64_t>(entries.size());
    }

    const int64_t total = truncToInt(param.m_dTotalNum);
    // With a total of 11 and weights 3, 2 and 1, the weight sum is 6 and the unit 1, so the base
    // volumes are 3, 2 and 1 and the remainder is 5.
    const int64_t unit = total / weightSum;
    for (SplitEntry& e : entries) e.volume = e.weight * unit;
    const int64_t remainder = total - unit * weightSum;

    // The clients are asked for their room only when something is left over. A total that divides
    // evenly skips all these queries.
    if (remainder > 0) {
        const VolumeLimits limits = volumeLimits(accounts.front().m_nPlatformID, param.m_strStockCode);
        for (SplitEntry& e : entries) {
            int64_t orderable = 0;
            const auto client = getTraderClient(e.account);
            // An account without a ready client keeps 0 orderable and so gets none of the
            // remainder. Its base share stays, and buildOrderParams tells the user why it cannot
            // be ordered.
            if (client && client->isInitDone()) {
                const double price = calcTaskOrderPrice(
                    param, CQuoterClientManager::instance()->getLatestPrice(e.account.m_nPlatformID, param.m_strMarket,
                                                                            param.m_strStockCode));
                int volume = 0;
                client->getCanOrderNum(param.m_eOperationType, param.m_strStockCode, param.m_nHedgeFlag, volume,
                                       e.account.m_strSubAccount, price);
                orderable = volume;
                if (orderable != 0) {
                    // The order check may change the volume it is given, so it works on a copy and
                    // the instruction itself stays as it was.
                    CFtPlaceOrderParam copy = param;
                    copy.m_dTotalNum = static_cast<double>(orderable);
                    std::string message;
                    int checkType = groupType;
                    if (client->checkOrder(message, copy, checkType, false, e.account.m_strSubAccount)) {
                        orderable = truncToInt(copy.m_dTotalNum);
                        // Outside standalone groups buildOrderParams refuses a whole-at-once order
                        // above the maximum. Capping the room here keeps the remainder from
                        // pushing an account over that limit.
                        if (limits.hasMax() && orderable > limits.maxVolume && groupType != TASK_GROUP_STANDALONE &&
                            param.m_eOrderType == ORDER_WHOLE_ONCE)
                            orderable = limits.maxVolume;
                    }
                }
            }
            e.spare = orderable - e.volume;
        }
    }

    // Equal entries keep their input order.
    std::stable_sort(entries.begin(), entries.end(), [](const SplitEntry& a, const SplitEntry& b) {
        // The most room comes first, so odd lots land where they fit best. Without a remainder
        // every spare is 0 and the weight alone decides. This is also the order in which the tasks
        // are created.
        return a.spare != b.spare ? a.spare > b.spare : a.weight > b.weight;
    });

    // Each pass offers weighted shares of what was left when it began. In the example of 11 with
    // weights 3, 2 and 1 and 100 orderable on each account, the lightest comes first with a spare
    // of 99. The first pass gives 1, 1 and 2 from lightest to heaviest, the second gives the last
    // lot to the lightest, and the volumes end at 3, 3 and 5.
    int64_t distributed = 0;
    while (remainder > 0 && distributed < remainder) {
        const int64_t left = remainder - distributed;
        bool gave = false;
        for (SplitEntry& e : entries) {
            if (distributed >= remainder) break;
            if (e.spare <= 0) continue;
            // The minimum of 1 guarantees progress when the weighted share rounds down to 0. The
            // two upper bounds keep the account within its room and the sum within the remainder.
            const int64_t share = std::min({std::max<int64_t>(e.weight * left / weightSum, 1), e.spare,
                                            remainder - distributed});
            if (share <= 0) continue;
            e.spare -= share;
            e.volume += share;
            distributed += share;
            gave = true;
        }
        // No account has room left. The rest of the remainder stays unplaced, and the loop would
        // otherwise never end.
        if (!gave) break;
    }

    // Marks where this split's tasks begin, so that tasks already in the caller's list are not
    // counted in the total below.
    const std::size_t first = tasks.size();
    for (const SplitEntry& e : entries) {
        if (e.volume <= 0) continue;
        CFtPlaceOrderParam copy = param;
        copy.m_dTotalNum = static_cast<double>(e.volume);
        buildOrderParams(copy, groupType, e.account, user, tasks);
    }

    // Counts what was really created, since accounts may have been refused or had their volume
    // lowered. The user is told only of a partial result; with nothing created, no adjusted total
    // is announced.
    int64_t created = 0;
    for (std::size_t i = first; i < tasks.size(); ++i) created += truncToInt(tasks[i]->m_param.m_dTotalNum);
    if (created > 0 && created < total)
        notifyUser(user, m_strProjectName,
                   (boost::format("根据实际可下单量, 将下单总量调整为%1%") % created).str());
    return true;
}

// Creates the tasks of one account. Each failed check tells the user and returns without adding a
// task, which the callers notice only by the list not growing.
void CFtProject::buildOrderParams(const CFtPlaceOrderParam& param, int groupType, const CAccountInfo& account,
                                  const std::string& user, TaskList& tasks) {
    const std::string lead = accountLead(account);
    const auto client = getTraderClient(account);
    if (!client) {
        notifyUser(user, m_strProjectName, lead + "未找到");
        return;
    }
    if (!projectHasAccount(*getConfig(), account)) {
        notifyUser(user, m_strProjectName, "[合规]　项目不包含账号" + account.getAccountName() + ", 无法下单。");
        return;
    }
    if (!client->isInitDone()) {
        notifyUser(user, m_strProjectName, lead + "尚未初始化");
        return;
    }
    std::string message;
    if (!checkParamForPlatform(param, account.m_nPlatformID, message)) {
        notifyUser(user, m_strProjectName, message);
        return;
    }
    // The check may lower the volume: what follows uses the parameters as it left them.
    CFtPlaceOrderParam checked = param;
    // The platform check wrote into the same text. Clearing it keeps anything left there from
    // being shown as the order check's message.
    message.clear();
    int checkType = groupType;
    if (!client->checkOrder(message, checked, checkType, false, account.m_strSubAccount)) {
        notifyUser(user, m_strProjectName, lead + ", " + (message.empty() ? std::string("未知错误") : message));
        return;
    }
    std::string tradeMessage;
    if (!client->canTrade(account.m_strSubAccount, tradeMessage)) {
        notifyUser(user, m_strProjectName, tradeMessage);
        return;
    }
    const VolumeLimits limits = volumeLimits(account.m_nPlatformID, checked.m_strStockCode);
    // The limits are compared after the order check because that may have lowered the volume: 5
    // cut to 1 must fail against a minimum of 2.
    if (limits.hasMin() && isLess(checked.m_dTotalNum, limits.minVolume)) {
        notifyUser(user, m_strProjectName,
                   lead + ", " + (boost::format("交易总量低于限价单最小下单量%1%！") % limits.minVolume).str());
        return;
    }
    const bool wholeOnce = checked.m_eOrderType == ORDER_WHOLE_ONCE;
    // Only standalone orders may exceed the maximum, because they are cut into chunks below. In
    // other groups the order is refused instead.
    if (wholeOnce && groupType != TASK_GROUP_STANDALONE && limits.hasMax() &&
        isGreater(checked.m_dTotalNum, limits.maxVolume)) {
        notifyUser(user, m_strProjectName,
                   lead + ", " + (boost::format("交易总量超过限价单最大下单量%1%！") % limits.maxVolume).str());
        return;
    }
    // The order passed, so this text is a notice and does not stop the creation.
    if (!message.empty()) notifyUser(user, m_strProjectName, lead + ", " + message);

    // An order sent whole at once is cut into chunks the exchange accepts; without a usable maximum
    // it stays one task.
    std::vector<double> volumes;
    // With a maximum of 100, a standalone order of 250 becomes tasks of 100, 100 and 50. Testing
    // for a maximum above 0 also protects the divisions.
    if (wholeOnce && limits.hasMax() && limits.maxVolume > 0) {
        const int total = truncToInt(checked.m_dTotalNum);
        for (int i = 0; i < total / limits.maxVolume; ++i) volumes.push_back(limits.maxVolume);
        if (total % limits.maxVolume > 0) volumes.push_back(total % limits.maxVolume);
    } else {
        volumes.push_back(checked.m_dTotalNum);
    }
    for (const double volume : volumes) {
        CFtPlaceOrderParam chunk = checked;
        chunk.m_dTotalNum = volume;
        const auto task = client->createOrderTask(chunk, account.m_strSubAccount);
        if (!task) {
            KR_LOG(utils::LOG_ERROR, "Project %s of %s : no task created on %s for %s.", m_strProjectName.c_str(),
                   m_strOwner.c_str(), account.toKey().c_str(), chunk.m_strStockCode.c_str());
            notifyUser(user, m_strProjectName, lead + ", 未知错误");
            return;
        }
        tasks.push_back(task);
    }
}

// Builds the group from the created tasks, enters it in the map and starts its first save and
// push. The tasks must already exist in their clients.
int CFtProject::addTaskGroup(const TaskList& tasks, const std::string& user, const std::string& source) {
    const int groupId = nextGroupId();
    const std::string closer = getConfig()->m_strOwner;
    auto group = std::make_shared<CFtTaskGroupDetail>();
    {
        // The group enters the map before its fields are filled. Holding the lock until the last
        // task is added keeps others who take it from seeing a half-built group.
        std::lock_guard<std::recursive_mutex> lock(m_taskGroupLock);
        group->m_nGroupId = groupId;
        m_taskGroups[groupId] = group;
        group->m_startTime = projects::nowTime();
        group->m_eStatus = TASK_WAITING;
        group->m_strProjectName = m_strProjectName;
        group->m_strSponsor = user;
        // An instruction from the project's owner lists that user alone, without asking the web
        // configuration for others.
        if (!user.empty() && user == closer) {
            group->m_vUsers = {user};
            group->m_vUserIdentities = {"平仓员"};
        } else {
            // The web configuration gets the group as filled so far: project name, sponsor, start
            // time and status are set, but the tasks are not in it yet.
            group->m_vUsers = CServiceWebConfig::instance()->getTaskGroupSponsors(*group);
            group->m_vUserIdentities = CServiceWebConfig::instance()->getTaskGroupDefaultUsers(*group);
        }
        // Without a user the first listed one becomes the group's user, and the next user is left
        // as constructed.
        if (!user.empty()) {
            group->m_strUser = user;
            group->m_strNextUser = user;
        } else if (!group->m_vUsers.empty()) {
            group->m_strUser = group->m_vUsers.front();
        }
        group->m_strSource = source.empty() ? user : source;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            // The group keeps its own copies. The index, group id and names set here do not change
            // the task objects that the client returned.
            CFtTaskDetail task = *tasks[i];
            // Task indexes start at 1 and follow the creation order, across all parameters of the
            // instruction.
            task.m_nTaskIndex = static_cast<int>(i + 1);
            task.m_nGroupId = groupId;
            task.m_strProjectName = m_strProjectName;
            task.m_strSponsor = user;
            group->m_vTasks.push_back(task);
        }
    }
    // Called only once the group is complete, since it saves the group, passes its state on to the
    // tasks in the sub-accounts and pushes it to the users.
    applyTaskGroup(group);
    return groupId;
}

}  // namespace zaduviriv
