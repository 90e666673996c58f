// Hugepage memory: the hugetlbfs mount and its page size, files of hugepages mapped under a shared
// file lock, the sweep of files nobody maps any more, and physical addresses of mapped pages.
//
// The file lock is the whole protocol between processes: every mapper holds a shared lock on its
// own open of the file while it maps it, and whoever can take the lock exclusively knows that
// nobody else holds the file.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

extern "C" {

typedef struct hugetlb_handle {
  uint64_t page_size;
  uint32_t page_count;
  int fd;            // holds a shared file lock while mapped
  char *mount_point; // own copy
  char *file_name;   // own copy; the file is <mount point>/<file name>
  void *addr;        // page_count × page_size bytes; NULL once unmapped
} hugetlb_handle;

// *mount_point NULL: the first hugetlbfs mount is stored there as a new copy. 0, or -1.
int hugetlb_info(char **mount_point, uint64_t *page_size, uint32_t *free_pages);
// Creates the file (it must not exist, or be a stale one nobody holds) and maps it.
hugetlb_handle *hugetlb_init(const char *mount_point, const char *file_name, uint32_t page_count, uint64_t page_size);
void hugetlb_destroy(hugetlb_handle *handle);
void hugetlb_cleanup(const char *mount_point);
uint64_t hugetlb_get_page_pa(hugetlb_handle *handle, uint32_t page_index);
int hugetlb_check_all_pa(hugetlb_handle *handle);

uint64_t __strsize_to_u64(const char *text);

}  // extern "C"

namespace tvx::kiro {

// Maps a hugepage file that another process created; never creates one.
hugetlb_handle *hugetlb_attach(const char *mount_point, const char *file_name, uint32_t page_count,
                               uint64_t page_size);

// The readers of the kernel's texts, apart from the files so that any text can be fed to them.
// Page size ("Hugepagesize:") and free count ("HugePages_Free:") of /proc/meminfo.
void parse_meminfo(FILE *meminfo, uint64_t *page_size, uint32_t *free_pages);
// The first hugetlbfs mount of a /proc/mounts text (only `wanted` when given) whose page size is
// not 1 GiB; its page size replaces *page_size when its options name one. 0, or -1.
int find_hugetlbfs_mount(FILE *mounts, const char *wanted, uint64_t *page_size, std::string *found);

// Free hugepages of the given size, as far as the mount may still grow.
uint32_t free_hugepages(const char *mount_point, uint64_t page_size, uint64_t meminfo_page_size,
                        uint32_t meminfo_free);

// Whether a line of /proc/<pid>/maps maps the file (device, inode); the line gives the device as
// hexadecimal major:minor.
bool maps_line_names(const char *line, dev_t dev, ino_t ino);

// "tarvex_kiro_<decimal u32>", the name of a cluster's file.
bool is_cluster_file_name(const char *name);

}  // namespace tvx::kiro
