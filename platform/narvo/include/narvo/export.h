// Export macro of the IPC runtime library.
#ifndef NARVO_EXPORT_H
#define NARVO_EXPORT_H

#if defined(NARVO_BUILDING)
#define NARVO_API __attribute__((visibility("default")))
#else
#define NARVO_API
#endif

#endif
