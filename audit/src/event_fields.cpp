#include "quorvelmar/audit/event_fields.h"
