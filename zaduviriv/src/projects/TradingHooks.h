// Public header of projects.
// What the trading layer reaches above itself through hooks: a new trader client's set-up (its
// sub-account from the user's web configuration, the account's projects refreshed) and the
// quote manager's reads of the web configuration.
#pragma once

namespace zaduviriv {

// Installs both hooks; any thread, again harmless. The web configuration's source installs them
// while the program starts, so every program and test that links it has them before main.
void installTradingHooks();

}  // namespace zaduviriv
