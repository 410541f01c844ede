#include "frame/library_lock.h"

#include <pthread.h>

namespace varnostil {

namespace {

pthread_mutex_t library_mutex = PTHREAD_MUTEX_INITIALIZER;

unsigned generation = 0;

void child_after_fork() {
    pthread_mutex_init(&library_mutex, nullptr);
    ++generation;
}

} // namespace

void lock_library() {
    pthread_mutex_lock(&library_mutex);
}
void unlock_library() {
    pthread_mutex_unlock(&library_mutex);
}

unsigned fork_generation() {
    return generation;
}

void install_fork_handlers() {
    pthread_atfork(lock_library, unlock_library, child_after_fork);
}

} // namespace varnostil
