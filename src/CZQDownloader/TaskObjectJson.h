// The task object: one task record in the JSON task list that the host keeps.
#pragma once
#include "CZQDownloadTaskInfo.h"

#include <json/json.h>

#include <string>

// Fills value (which becomes an object) from one snapshot of record.
void WriteTaskObject(Json::Value& value, CZQDownloadTaskInfo& record);
void WriteTaskObject(Json::Value& value, const CZQDownloadTaskInfo::Snapshot& snap);

// Fills a freshly constructed record from one element of a parsed task list. The list
// comes from storage, so nothing in it can make this throw: a JSON number where a text
// is expected reads as its decimal text (a fraction is dropped), an array or object
// there reads as the empty text, an element that is not an object reads like null,
// and part positions that cannot describe a resumable plan reset the download to
// "nothing written yet".
void ReadTaskObject(const Json::Value& value, CZQDownloadTaskInfo& record);

// Compact text with no white space between tokens and a trailing line feed, as
// Json::FastWriter writes it, but with characters outside ASCII kept as raw UTF-8
// (FastWriter of this jsoncpp escapes them as \u sequences).
std::string WriteCompactJson(const Json::Value& value);
