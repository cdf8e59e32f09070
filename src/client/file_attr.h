// The file client's attribute record lives in client/attributes.h.
#pragma once

#include "client/attributes.h"
