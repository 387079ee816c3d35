#pragma once
// What an agent may see of a value: entries named like secrets are dropped, at every depth.
#include "base/json.h"

// Objects lose every entry whose whole key, lower-cased, is key, secret, token, sessiontoken,
// password, authorization, cookie, credential or credentials; lists are redacted element by element.
Json redactAgentSensitiveData(const Json &value);
