#include "quorvelmar/audit/events/event_fields.h"
