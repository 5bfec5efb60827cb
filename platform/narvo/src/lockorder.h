// The runtime's locks, in the one order in which they may be nested: a thread holding a lock
// takes only locks further down this list. Every header names its locks and points here.
//
//   1. Connector::Impl::mutex          the registered server and the checksum (connector.cpp)
//   2. Server::mutex                   a server's clients, pending hellos, stopping flag
//   3. PendingHello::mutex_            one accepted client until its hello is in
//   4. Connection::readMutex_          the reader of one socket; only ever try-locked
//   5. Connection::mutex_              waiters, the socket's holder, interest, deadlines
//   6. ThreadPool::mutex_              the task queues and the counts of threads
//   7. ChainTable bucket lock          which thread waits on which chain
//   8. ThreadSlot::mutex               one thread's mailbox
//   9. EventLoop::mutex_,              the keys and counts, one shard's sources, the deadlines;
//      Shard::sourcesMutex, timerMutex_  leaves, none taken inside another
//  10. Rendezvous::mutex               the names served, the last refusals (connector.cpp); a leaf
//  11. ParentOnly::mutex               the descriptors a forked child replaces (forkguard.cpp); a
//                                      leaf, held across the system call that makes or closes one
//                                      and by a forking thread (with no runtime lock) until the
//                                      fork is done
//
// Taken alone, with nothing nested inside: Connection::writeMutex_ (the output queue, held across
// a non-blocking sendmsg; only Connection::handMutex_, the frames handed to the writer, is taken
// inside it), ObjectRegistry::mutex_ (the stubs and proxies; the factories and the
// counting calls it runs take no runtime lock), and the connector's Bridge lock.
//
// No lock is held while application code runs (a call, a notification, a destructor of an
// application's object), and none while a thread sleeps, except that a thread starting another
// releases the pool's lock first.
#ifndef NARVO_SRC_LOCKORDER_H
#define NARVO_SRC_LOCKORDER_H
#endif
