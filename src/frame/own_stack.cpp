#include "frame/own_stack.h"

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnostil {

namespace {

// Room for the library's deepest work (some 5 KiB), for the C library's
// calls it makes, and for a host's signal handler that interrupts it without
// an alternate stack and so runs below it. Pages are only taken as touched.
constexpr size_t stack_bytes = 256 * 1024;
constexpr size_t guard_bytes = 64 * 1024;

// Initial-exec TLS: plain loads, no allocation, safe in a signal handler.
__thread char *stack_low __attribute__((tls_model("initial-exec"))) = nullptr;
__thread bool stack_busy __attribute__((tls_model("initial-exec"))) = false;

pthread_key_t stack_key;
// Whether the key can hold a thread's stack without the C library allocating
// (its first keys live in the thread itself) and so the stacks are in use.
bool stacks_ready = false;

void *raw_map(size_t length) {
    long map = syscall(SYS_mmap, nullptr, length, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map < 0 && map > -4096) return nullptr;
    return reinterpret_cast<void *>(map);
}

void unmap_stack(void *low) {
    int saved = errno;
    syscall(SYS_munmap, static_cast<char *>(low) - guard_bytes, guard_bytes + stack_bytes);
    if (stack_low == low) stack_low = nullptr;
    errno = saved;
}

char *map_stack() {
    int saved = errno;
    char *whole = static_cast<char *>(raw_map(guard_bytes + stack_bytes));
    char *low = nullptr;
    if (whole != nullptr) {
        // The guard stays inaccessible: an overrun ends in a fault, never in
        // other memory.
        if (syscall(SYS_mprotect, whole + guard_bytes, stack_bytes, PROT_READ | PROT_WRITE) == 0 &&
            pthread_setspecific(stack_key, whole + guard_bytes) == 0)
            low = whole + guard_bytes;
        else
            syscall(SYS_munmap, whole, guard_bytes + stack_bytes);
    }
    errno = saved;
    return low;
}

} // namespace

void prepare_own_stacks() {
    if (stacks_ready) return;
    // pthread_setspecific of the C library's first 32 keys stores into the
    // thread's own block; later keys may allocate, which a signal handler
    // must not.
    if (pthread_key_create(&stack_key, unmap_stack) == 0) {
        if (stack_key < 32)
            stacks_ready = true;
        else
            pthread_key_delete(stack_key);
    }
}

void *take_own_stack() {
    if (stack_busy || !stacks_ready) return nullptr;
    if (stack_low == nullptr) {
        stack_low = map_stack();
        if (stack_low == nullptr) return nullptr;
    }
    stack_busy = true;
    return stack_low + stack_bytes;
}

void done_with_own_stack() {
    stack_busy = false;
}

bool on_own_stack_now(const void *address) {
    auto a = reinterpret_cast<uintptr_t>(address);
    auto low = reinterpret_cast<uintptr_t>(stack_low);
    return stack_low != nullptr && a >= low && a < low + stack_bytes;
}

} // namespace varnostil

#if defined(__x86_64__)
// rdi: arg, rsi: fn, rdx: top (16-byte aligned). The caller's frame pointer
// keeps the way back, and the unwind notes describe it, so a debugger's
// backtrace crosses the switch.
asm(R"(
    .text
    .p2align 4
    .globl varnostil_run_on_stack
    .hidden varnostil_run_on_stack
    .type varnostil_run_on_stack, @function
varnostil_run_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    callq *%rsi
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size varnostil_run_on_stack, .-varnostil_run_on_stack
)");
#else
// Elsewhere the work runs on the caller's stack.
extern "C" void varnostil_run_on_stack(void *arg, void (*fn)(void *), void *) {
    fn(arg);
}
#endif
