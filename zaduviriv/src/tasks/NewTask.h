// Public header of trading.
// The creation of an order task's identity (an id from the process's task-id counter).
#pragma once

#include "records/TaskRecords.h"

namespace zaduviriv {

// Gives a task the caller has filled its identity and start: a new id (the low 32 bits of
// allocateTaskId), the tag key (the task's own account key, "____", the id), no business yet,
// status waiting and the start time now (seconds since 1970). Other members stay as they are.
void initNewTask(CFtTaskDetail& task);

}  // namespace zaduviriv
