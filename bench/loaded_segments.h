/* Lists the executable segments of every object loaded in the process on
 * stderr, one "segment NAME START END BASE" line each (hexadecimal), so that
 * scripts/arm_insn_count can charge counted instructions to objects and, with
 * the symbol table, to functions. Valid C99 and C++. */
#ifndef QZ_BENCH_LOADED_SEGMENTS_H
#define QZ_BENCH_LOADED_SEGMENTS_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <link.h>
#include <stdio.h>

static int bench_list_segment(struct dl_phdr_info* info, size_t size, void* data) {
    int i;
    (void)size;
    (void)data;
    for (i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* p = &info->dlpi_phdr[i];
        if (p->p_type == PT_LOAD && (p->p_flags & PF_X)) {
            const unsigned long start = (unsigned long)(info->dlpi_addr + p->p_vaddr);
            fprintf(stderr, "segment %s %lx %lx %lx\n", info->dlpi_name[0] ? info->dlpi_name : "(program)", start,
                    start + (unsigned long)p->p_memsz, (unsigned long)info->dlpi_addr);
        }
    }
    return 0;
}

static inline void bench_list_segments(void) { dl_iterate_phdr(bench_list_segment, NULL); }

#endif /* QZ_BENCH_LOADED_SEGMENTS_H */
