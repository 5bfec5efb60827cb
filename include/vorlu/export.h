// Export macro of the interface library.
#ifndef VORLU_EXPORT_H
#define VORLU_EXPORT_H

#if defined(VORLU_BUILDING)
#define VORLU_API __attribute__((visibility("default")))
#else
#define VORLU_API
#endif

#endif
