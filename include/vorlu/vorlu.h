// The whole exported interface of the Vorlu diagnostics binding.
#ifndef VORLU_VORLU_H
#define VORLU_VORLU_H

#include <vorlu/brokers.h>
#include <vorlu/enums.h>
#include <vorlu/interfaces.h>
#include <vorlu/mediaid.h>
#include <vorlu/referencemarshallers.h>
#include <vorlu/testvalue.h>
#include <vorlu/tostring.h>
#include <vorlu/valuemarshallers.h>

#endif
