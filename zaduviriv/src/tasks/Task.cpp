#include "tasks/Task.h"

namespace zaduviriv {

std::shared_ptr<Task> makeTask(const std::shared_ptr<CTraderClient>& client,
                               const std::shared_ptr<CFtTaskDetail>& detail,
                               const std::shared_ptr<CTraderInstrumentRef>& book) {
    return std::make_shared<Task>(client, detail, book);
}

}  // namespace zaduviriv
