// The URL rules live with the other rules of a run (run/UrlCheck.h).
#pragma once
#include "run/UrlCheck.h"
