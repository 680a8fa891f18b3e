// upward.hpp - a core header that includes the entry points' guard: the layering check must refuse it.
#pragma once

#include "api/guard.hpp"
