/*
 * Copies an account group into a new project and appends a trade configuration to an open
 * document.
 */
#include "records/TradeConfig.h"

namespace zaduviriv {

CFtProjectConfig CFtProjectConfig::fromGroup(const CFtAccountGroupConfig& group) {
    // m_nIndex stays -1, so the result names no project until a caller numbers it.
    CFtProjectConfig project;
    project.m_strName = group.m_strName;
    project.m_accounts = group.m_accounts;
    project.m_weights = group.m_weights;
    return project;
}

void writeTradeConfig(bson::BSONObjBuilder& b, const CFtTradeConfig& config) {
    config.toBson(b, utils::Secrets::Keep);
}

}  // namespace zaduviriv
