// The paper-trading broker's bank link, settlement statements and password changes.
#include <cmath>

#include "SimBroker.h"
#include "SimInternal.h"
#include "broker/BrokerLog.h"

namespace simbroker {

using namespace zaduviriv;

namespace {

// Settlement statement pieces: CTP's content field holds 500 bytes and a terminating zero.
constexpr size_t kPieceBytes = 500;

// Cuts GBK text into pieces of at most kPieceBytes, at a line end where one falls in the piece,
// never inside a two-byte character.
std::vector<std::string> pieces(const std::string& text) {
    // Each round takes the longest run of whole characters that fits, then backs up to the last
    // line end inside it. Joining the pieces in order gives the text back byte for byte, and an
    // empty text gives no pieces at all.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t at = start, lineEnd = std::string::npos;
        while (at < text.size()) {
            // A byte from 0x81 up leads a two-byte character and takes its follower along. A lone
            // lead byte at the very end counts as one, so that at never passes the end of the
            // text.
            const size_t width = static_cast<unsigned char>(text[at]) >= 0x81 && at + 1 < text.size() ? 2 : 1;
            // With 499 bytes taken, a two-byte character would make 501, so the piece closes at
            // 499 and the character opens the next one.
            if (at + width - start > kPieceBytes) break;
            at += width;
            if (text[at - 1] == '\n' && width == 1) lineEnd = at;
        }
        // The line end counts only when text is left over; the last piece runs to the end of the
        // text. A line longer than a piece has no line end to cut at and is split between
        // characters. Either way end lies past start, so the outer loop moves on.
        const size_t end = at < text.size() && lineEnd != std::string::npos ? lineEnd : at;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// The pointer leads into the caller's vector and holds only while that vector is unchanged; null
// means no bank has this id.
const BankDetail* findBank(const std::vector<BankDetail>& banks, const std::string& id) {
    for (const auto& b : banks)
        if (b.BankID == id) return &b;
    return nullptr;
}

std::string money(double v) { return (boost::format("%.2f") % v).str(); }

}  // namespace

void SimBroker::queryBankAmount(const bson::BSONObj& content, int64_t seq, Session& session) {
    const Account& account = *m_accounts[session.account];
    const std::string bankId = content["bankID"].String();
    const std::string bankPassword = content["bankPassword"].String();
    const std::string fundPassword = content["fundPassword"].String();
    // An account with an empty bankHash has no bank password to check against, and gets the same
    // answer as an unknown bank.
    if (!findBank(m_banks, bankId) || account.bankHash.empty())
        return refuse(seq, session.conn, kErrorBank, "银行不存在");
    if (!checkPassword(bankPassword, account.bankHash))
        return refuse(seq, session.conn, kErrorBankPassword, "银行密码错误");
    if (!checkPassword(fundPassword, account.fundHash))
        return refuse(seq, session.conn, kErrorFundPassword, "资金密码错误");
    BankAmountDetail d;
    d.BankAccount = account.bankAccount;
    d.UseAmount = account.bankBalance;
    d.FetchAmount = account.bankBalance;
    bson::BSONObjBuilder b;
    b.append("content", recordDoc(d));
    reply(b.obj(), seq, session.conn);
}

// Checks run in order and the first failure sets the error. The request is answered first, then
// the books change on success, and the outcome is pushed last in both cases.
void SimBroker::bankTransfer(const bson::BSONObj& content, int64_t seq, Session& session) {
    Account& account = *m_accounts[session.account];
    const int direction = content["direction"].Int();
    const std::string bankId = content["bankID"].String();
    const std::string branchId = content["bankBranchID"].String();
    const std::string bankAccount = content["bankAccount"].String();
    const std::string bankPassword = content["bankPassword"].String();
    const std::string fundPassword = content["fundPassword"].String();
    const double amount = content["amount"].Double();
    const bool deposit = direction == kDeposit;

    int errorId = 0;
    std::string text;
    // The client may leave the bank account empty; one that is given must match the account's own.
    if (!findBank(m_banks, bankId) || account.bankHash.empty() ||
        (!bankAccount.empty() && bankAccount != account.bankAccount)) {
        errorId = kErrorBank, text = "银行账户不存在";
    } else if (!checkPassword(bankPassword, account.bankHash)) {
        errorId = kErrorBankPassword, text = "银行密码错误";
    } else if (!checkPassword(fundPassword, account.fundHash)) {
        errorId = kErrorFundPassword, text = "资金密码错误";
    } else if (!std::isfinite(amount) || amount <= 0) {
        // The finite test is needed because NaN compares false with everything and would pass both
        // the sign test and the limit below.
        errorId = kErrorAmount, text = "转账金额不合法";
    } else if (amount > (deposit ? account.bankBalance : account.available()) + 1e-9) {
        // The margin of 1e-9 absorbs rounding in doubles: with 0.3 in the bank, a deposit computed
        // as 0.1 + 0.2 is slightly larger than 0.3 and still passes.
        errorId = kErrorFunds, text = deposit ? "银行余额不足" : "可取资金不足";
    }
    bson::BSONObjBuilder r;
    r.append("success", errorId == 0);
    if (errorId != 0) {
        r.append("ErrorID", errorId);
        r.append("ErrorMsg", text);
    }
    reply(r.obj(), seq, session.conn);

    // Transfers add to the day's totals and leave preBalance alone. Depositing 500 from a bank
    // balance of 2000 leaves 1500 there and raises deposit by 500; rollOver later sets both totals
    // back to zero.
    if (errorId == 0) {
        if (deposit) {
            account.bankBalance -= amount;
            account.deposit += amount;
        } else {
            account.bankBalance += amount;
            account.withdraw += amount;
        }
        // Marks the funds as changed, so that the next change record carries the bank balance and
        // both totals.
        changed(account);
    }
    // The outcome, accepted or not; the client books only a success with errorID 0.
    BankTransferResult t;
    t.success = errorId == 0;
    t.bankID = bankId;
    t.bankBrchID = branchId;
    // The account's own number, since the request's may be empty.
    t.bankAccount = account.bankAccount;
    t.bankBranchID = branchId;
    t.transDirect = direction;
    t.directDesp = deposit ? "银行转期货" : "期货转银行";
    t.tradeAmount = amount;
    t.custFee = 0;
    t.errorID = errorId;
    push(account.id, 8, recordDoc(t));
}

// The answer is an empty document whatever is asked: bankTransfer keeps totals, not an entry for
// each transfer.
void SimBroker::queryTransferSerial(const bson::BSONObj&, int64_t seq, Session& session) {
    reply(bson::BSONObj(), seq, session.conn);
}

// Built from the live books, so rollOver must call it before it clears the day's figures and moves
// tradingDay on.
std::string SimBroker::statement(const Account& account) const {
    std::string text;
    text += "                        模拟结算单\n";
    text += "交易日: " + m_state.tradingDay + "    投资者: " + account.id + "    经纪公司: " + account.brokerId + "\n";
    text += "资金状况\n";
    text += "  上日结存: " + money(account.preBalance) + "\n";
    text += "  入金: " + money(account.deposit) + "    出金: " + money(account.withdraw) + "\n";
    text += "  平仓盈亏: " + money(account.closeProfit) + "    手续费: " + money(account.commission) + "\n";
    text += "  期末结存: " + money(account.balance()) + "    保证金占用: " + money(account.margin()) + "\n";
    text += "  可用资金: " + money(account.available()) + "\n";
    text += "成交记录\n  成交编号 合约 买卖 开平 成交价 手数\n";
    // Any offset other than kOpen prints as a close, so closes of today's and of older positions
    // look the same here.
    for (const auto& d : account.trades)
        text += (boost::format("  %1% %2% %3% %4% %5% %6%\n") % d.TradeID % d.InstrumentID %
                 (d.Direction == kBuy ? "买" : "卖") % (d.OffsetFlag == kOpen ? "开" : "平") % money(d.Price) % d.Volume)
                    .str();
    text += "持仓明细\n  成交编号 合约 买卖 开仓日期 开仓价 手数 保证金\n";
    for (const auto& p : account.positions)
        text += (boost::format("  %1% %2% %3% %4% %5% %6% %7%\n") % p.TradeID % p.InstrumentID %
                 (p.Direction == kBuy ? "买" : "卖") % p.OpenDate % money(p.OpenPrice) % p.Volume % money(p.Margin))
                    .str();
    return text;
}

void SimBroker::querySettlementInfo(const bson::BSONObj& content, int64_t seq, Session& session) {
    const Account& account = *m_accounts[session.account];
    const std::string day = content["TradingDay"].String();
    // No day: the last statement settled, or today's running one before any roll-over.
    std::string text, of;
    // After a roll from day A to day B, an empty day or A gives the stored text and B the running
    // one. Any other day leaves the text empty, and the client gets an empty list.
    if (!account.statementDay.empty() && (day.empty() || day == account.statementDay)) {
        text = account.statement, of = account.statementDay;
    } else if (day.empty() || day == m_state.tradingDay) {
        text = statement(account), of = m_state.tradingDay;
    }
    std::vector<SettlementDetail> list;
    int n = 0;
    for (const auto& piece : pieces(text)) {
        SettlementDetail s;
        s.TradingDay = of;
        s.SettlementID = 1;
        s.BrokerID = account.brokerId;
        s.InvestorID = account.id;
        // Numbers start at 1 and follow the order of the text: 1200 single-byte characters without
        // a line end become pieces 1, 2 and 3 of 500, 500 and 200 bytes.
        s.SequenceNo = ++n;
        s.Content = piece;
        list.push_back(s);
    }
    bson::BSONObjBuilder b;
    utils::writeField(b, "content", list);
    reply(b.obj(), seq, session.conn);
}

// The member pointer picks which hash is checked and replaced, so the login and fund passwords
// share one path. The outcome travels in the reply's ErrorID, 0 for success.
void SimBroker::changePassword(const bson::BSONObj& content, int64_t seq, Session& session,
                               std::string Account::*hash) {
    Account& account = *m_accounts[session.account];
    const std::string oldPassword = content["OldPassword"].String();
    const std::string newPassword = content["NewPassword"].String();
    ErrorResponse e;
    e.ErrorID = 0;
    e.ErrorMsg = "";
    std::string fresh;
    // Only a fund password change has to name its account, and a wrong name is refused before the
    // old password is looked at.
    if (hash == &Account::fundHash && content["AccountID"].String() != account.id) {
        e.ErrorID = kErrorOtherAccount, e.ErrorMsg = "资金账号不符";
    } else if (!checkPassword(oldPassword, account.*hash)) {
        e.ErrorID = kErrorOldPassword, e.ErrorMsg = "原密码错误";
    } else if (newPassword.empty() || (fresh = hashPassword(newPassword)).empty()) {
        // An empty password is refused before hashing, and an empty result from hashPassword
        // counts as a failure, so an empty hash never replaces the old one.
        e.ErrorID = kErrorNewPassword, e.ErrorMsg = "新密码不合法";
    } else {
        account.*hash = fresh;
        // Hashes have a mark of their own, apart from the funds; without it the change record
        // would leave the new hash out.
        changedHashes(account);
        BROKER_INFO("sim broker: account " + account.id + " changed its " +
                    (hash == &Account::userHash ? "login" : "fund") + " password");
    }
    bson::BSONObjBuilder b;
    b.append("content", recordDoc(e));
    reply(b.obj(), seq, session.conn);
}

void SimBroker::updateUserPassword(const bson::BSONObj& content, int64_t seq, Session& session) {
    changePassword(content, seq, session, &Account::userHash);
}

void SimBroker::updateTradingAccountPassword(const bson::BSONObj& content, int64_t seq, Session& session) {
    changePassword(content, seq, session, &Account::fundHash);
}

}  // namespace simbroker
