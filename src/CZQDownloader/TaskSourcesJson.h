// The task-list keys of a task's mirrors, digests and piece hashes.
#pragma once
#include "TaskSources.h"

#include <json/json.h>

void WriteSourcesJson(Json::Value& value, const TaskSources::Data& data);
// Reads what is well formed and ignores the rest; never throws on stored input.
void ReadSourcesJson(const Json::Value& value, TaskSources& sources);
