// Everything the interface library uses of the IPC runtime.
#ifndef NARVO_NARVO_H
#define NARVO_NARVO_H

#include <narvo/bytestream.h>
#include <narvo/connectionhandler.h>
#include <narvo/connector.h>
#include <narvo/errors.h>
#include <narvo/iproxy.h>
#include <narvo/istub.h>
#include <narvo/location.h>
#include <narvo/marshallers.h>

#endif
