/* A qemu TCG plugin that counts executed guest instructions per translated
 * block, for scripts/arm_insn_count:
 *
 *   qemu-arm -plugin build/release/bench/libqemu_insn_counter.so,out=FILE prog ...
 *
 * FILE gets one "ADDRESS INSTRUCTIONS" line (hexadecimal address, decimal
 * count) per block start, instructions being the block's length times its
 * executions; the script charges them to functions with the symbol table.
 * Counting is inline (no call per block), so a run costs about as much as an
 * uninstrumented one. (Over 24 chain frames it counts 12623190 instructions
 * where single-stepping with qemu's exec trace counts 12623241, the
 * difference in the exit path, in a hundredth of the time.)
 *
 * qemu's plugin header is not packaged by Debian: the few entry points of its
 * plugin interface used here (version 1, as in qemu 7.2) are declared below. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
enum { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, int op, void* ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;

/* One counter per translation (a block translated twice gets two). */
typedef struct Block {
    uint64_t address;
    uint64_t instructions;
} Block;

enum { CHUNK = 4096 };
typedef struct Chunk {
    struct Chunk* next;
    int used;
    Block blocks[CHUNK];
} Chunk;

static Chunk* chunks;
static char out_path[4096];

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    Block* b;
    (void)id;
    if (!chunks || chunks->used == CHUNK) {
        Chunk* c = calloc(1, sizeof(Chunk));
        if (!c) abort();
        c->next = chunks;
        chunks = c;
    }
    b = &chunks->blocks[chunks->used++];
    b->address = qemu_plugin_tb_vaddr(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->instructions,
                                             qemu_plugin_tb_n_insns(tb));
}

static void on_exit_write(qemu_plugin_id_t id, void* userdata) {
    FILE* f = out_path[0] ? fopen(out_path, "w") : stderr;
    const Chunk* c;
    int i;
    (void)id;
    (void)userdata;
    if (!f) return;
    for (c = chunks; c; c = c->next) {
        for (i = 0; i < c->used; ++i) {
            if (c->blocks[i].instructions) {
                fprintf(f, "%llx %llu\n", (unsigned long long)c->blocks[i].address,
                        (unsigned long long)c->blocks[i].instructions);
            }
        }
    }
    if (f != stderr) fclose(f);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
    int i;
    (void)info;
    for (i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            strncpy(out_path, argv[i] + 4, sizeof out_path - 1);
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit_write, NULL);
    return 0;
}
