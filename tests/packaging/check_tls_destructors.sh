#!/bin/sh
# check_tls_destructors.sh LIBRARY...: none of the shared libraries has a thread-local object
# with a destructor. The C library registers such an object's destructor with memory of its own
# on the object's first use in each thread, and ends the process when it cannot have that memory:
# a runtime that must outlive exhausted memory keeps only plain thread-locals.
status=0
for library in "$@"; do
  if ! symbols=$(readelf -W --dyn-syms "$library"); then
    echo "$library: cannot read its symbols"
    status=1
  elif echo "$symbols" | grep -q '__cxa_thread_atexit'; then
    echo "$library: has a thread-local with a destructor (it imports __cxa_thread_atexit)"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no thread-local with a destructor in: $*"
exit "$status"
