// Internal to tests/records/: included by its own suites only.
// A record that holds every member kind, for the tests of the field helpers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "records/AccountInfo.h"
#include "records/Record.h"

namespace recordtest {

// Has no enumerator for zero, so a zeroed value is neither Red nor Green and can be told from
// both.
enum ETestColour : int { Red = 1, Green = 2 };

using IntMap = std::map<std::string, int>;
using ListMap = std::map<std::string, std::vector<std::string>>;
using AccountMap = std::map<std::string, zaduviriv::CAccountInfo>;

// A field list that takes a macro and applies it to each type and member name, so the members are
// written down once. The map types go in through the aliases above because a comma inside
// std::map<...> would split the macro argument in two.
#define KR_FIELDS_TestMix(FIELD)                                  \
    FIELD(int, m_nCount)                                          \
    FIELD(double, m_dPrice)                                       \
    FIELD(std::string, m_strName)                                 \
    FIELD(bool, m_bOn)                                            \
    FIELD(ETestColour, m_eColour)                                 \
    FIELD(zaduviriv::CAccountInfo, m_account)                     \
    FIELD(std::vector<zaduviriv::CAccountInfo>, m_vAccounts)      \
    FIELD(std::vector<std::string>, m_vTags)                      \
    FIELD(std::vector<int>, m_vNumbers)                           \
    FIELD(IntMap, m_mapCounts)                                    \
    FIELD(ListMap, m_mapLists)                                    \
    FIELD(AccountMap, m_mapAccounts)

struct TestMix {
    KR_RECORD(TestMix, KR_FIELDS_TestMix)
};

// The same kind of list with a third argument, the member's start value. The values differ from
// plain zeros where it matters: true, -1 and Green.
#define KR_FIELDS_TestInit(FIELD)  \
    FIELD(bool, m_bEnable, true)   \
    FIELD(int, m_nTaskId, -1)      \
    FIELD(double, m_dFee, 0.0)     \
    FIELD(ETestColour, m_eColour, Green)

struct TestInit {
    KR_RECORD(TestInit, KR_FIELDS_TestInit)
};

}  // namespace recordtest

// These ties between a type and its key stand outside the namespace, so the types are written with
// their full names. The enum's key is the member name that both records above use for it.
KR_ENUM_FIELD_KEY(recordtest::ETestColour, "m_eColour")
KR_FIELD_KEY(recordtest::TestInit, "init")
KR_FIELD_KEY(std::vector<zaduviriv::CAccountInfo>, "accounts")
