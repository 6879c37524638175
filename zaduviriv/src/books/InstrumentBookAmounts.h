// Internal to books/: small readings the instrument book's booking and valuation share: the
// instrument's volume multiple, whether a task still works, and amounts that tolerate an unset
// start.
#pragma once

#include <memory>

#include "records/FieldIO.h"
#include "records/TraderInstrument.h"
#include "tasks/Task.h"

namespace zaduviriv {

// The instrument's volume multiple; false without the instrument, its reference data or a set
// multiple (trade amounts, costs and margins then stay as they were).
inline bool bookVolumeMultiple(const std::shared_ptr<CTraderInstrument>& instrument, double& multiple) {
    if (!instrument || !instrument->m_spDetail || utils::isUnset(instrument->m_spDetail->VolumeMultiple)) return false;
    multiple = instrument->m_spDetail->VolumeMultiple;
    return true;
}

// A task works until its record reaches a final status (6 and above).
inline bool isTaskUnfinished(const Task& task) {
    const auto detail = task.getTaskDetail();
    return detail && detail->m_eStatus < TASK_FINISHED;
}

// Adds to an amount that may still be unset (it then counts as 0).
inline void addToAmount(double& amount, double delta) { amount = (utils::isUnset(amount) ? 0.0 : amount) + delta; }
inline void addToVolume(int& volume, int delta) { volume = (utils::isUnset(volume) ? 0 : volume) + delta; }

}  // namespace zaduviriv
