/*
 * Calls setenv with overwrite 0, so an existing value, even an empty one, stays.
 */
#include "os/Environment.h"

#include <cstdlib>

void Environment::SetDefault(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 0);
}
