// Whether creating the files of a tree, and removing it, gains from several
// threads: the files of a corpus folder are read into memory once, then
// every round writes them into a fresh folder and removes it again, with
// each of the thread counts given, interleaved (the order turns by one each
// round). Built for Windows (run under Wine) and natively for Linux from the
// same source; each half does what its launcher does for a file:
//   Windows: CreateDirectoryW for the entry's parent folders, CreateFileW
//     (CREATE_NEW), WriteFile in the launcher's chunks of 32 KiB,
//     SetFileTime, CloseHandle; removal through a handle opened without
//     following a reparse point, its final path read back (the launcher's
//     check that it is the tree's own entry), the delete disposition set,
//     RemoveDirectoryW once a folder is empty;
//   Linux: mkdirat for the folders the last entry did not have, openat
//     (O_CREAT | O_EXCL | O_NOFOLLOW), write in slots of 128 KiB, fchmod and
//     futimens, close; removal by readdir and unlinkat, folders opened with
//     O_NOFOLLOW | O_DIRECTORY.
// The entries go to the threads in the packer's order (by path), each
// thread taking the next one as it is free, as a pool fed by the decoder
// would; the removal hands out folders, each thread emptying one and
// queueing the folders found in it, a folder removed by whichever thread
// empties its last subfolder.
//
//   onefile-bench-parallel-files CORPUS ROUNDS THREADS... [--work FOLDER]
// THREADS are counts (1 2 4 8); a count followed by "e" (1e) makes the
// Windows half create every parent folder for every entry, as its launcher
// does, rather than only those the thread's last entry did not have; one
// followed by "o" (2o) has the main thread open the files in order and that
// many threads write and close those of up to 64 KiB (the removal then
// runs on as many threads); one followed by "c" has the main thread write
// every file as well, the threads only timing and closing them. The
// work folder defaults to the temporary folder (GetTempPathW, or TMPDIR).
// Prints one line per count: the median, fastest and slowest creation and
// removal in ms, then every round's figures.

#include <algorithm>
#include <atomic>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
typedef std::wstring Path;
#define SEP L"\\"
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
typedef std::string Path;
#define SEP "/"
#endif

namespace {

struct Entry {
    Path relative;            // with the platform's separators
    std::vector<unsigned char> data;
};

std::vector<Entry> entries;
size_t folder_count;
bool each_parent;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "onefile-bench-parallel-files: %s\n", what);
    exit(1);
}

// ---------------------------------------------------------------------------
// The platform: clock, threads, a lock with a condition.
// ---------------------------------------------------------------------------

#ifdef _WIN32
double nowMs() {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return (double)counter.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// SRW locks and condition variables: under Wine they wait on futexes in
// the process, not through the wineserver.
struct Lock {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    void acquire() { AcquireSRWLockExclusive(&lock); }
    void release() { ReleaseSRWLockExclusive(&lock); }
    void wait() { SleepConditionVariableSRW(&changed, &lock, INFINITE, 0); }
    void wakeAll() { WakeAllConditionVariable(&changed); }
};

typedef void (*Job)();
DWORD WINAPI runJob(void *job) {
    ((Job)job)();
    return 0;
}

// Runs job on threads threads and main_job on the caller, and waits for all.
void runOnThreads(Job main_job, Job job, int threads) {
    HANDLE handles[64];
    for (int i = 0; i < threads; i++) {
        handles[i] = CreateThread(NULL, 65536, runJob, (void *)job, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (handles[i] == NULL) {
            fail("CreateThread failed");
        }
    }
    main_job();
    for (int i = 0; i < threads; i++) {
        WaitForSingleObject(handles[i], INFINITE);
        CloseHandle(handles[i]);
    }
}
#else
double nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

struct Lock {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    void acquire() { pthread_mutex_lock(&lock); }
    void release() { pthread_mutex_unlock(&lock); }
    void wait() { pthread_cond_wait(&changed, &lock); }
    void wakeAll() { pthread_cond_broadcast(&changed); }
};

typedef void (*Job)();
void *runJob(void *job) {
    ((Job)job)();
    return NULL;
}

void runOnThreads(Job main_job, Job job, int threads) {
    pthread_t handles[64];
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 65536);
    for (int i = 0; i < threads; i++) {
        if (pthread_create(&handles[i], &attributes, runJob, (void *)job) != 0) {
            fail("pthread_create failed");
        }
    }
    main_job();
    for (int i = 0; i < threads; i++) {
        pthread_join(handles[i], NULL);
    }
}
#endif

// ---------------------------------------------------------------------------
// The corpus, read once.
// ---------------------------------------------------------------------------

#ifdef _WIN32
void readFile(const Path &path, std::vector<unsigned char> *data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fail("a corpus file cannot be opened");
    }
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    data->resize((size_t)size.QuadPart);
    size_t done = 0;
    while (done < data->size()) {
        DWORD got = 0;
        DWORD ask = (DWORD)std::min<size_t>(data->size() - done, 1 << 20);
        if (!ReadFile(file, data->data() + done, ask, &got, NULL) || got == 0) {
            fail("a corpus file cannot be read");
        }
        done += got;
    }
    CloseHandle(file);
}

void listCorpus(const Path &top, const Path &relative) {
    WIN32_FIND_DATAW found;
    Path pattern = top + (relative.empty() ? L"" : SEP + relative) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        fail("the corpus folder cannot be listed");
    }
    do {
        Path name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        Path child = relative.empty() ? name : relative + SEP + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            folder_count++;
            listCorpus(top, child);
        } else {
            Entry entry;
            entry.relative = child;
            readFile(top + SEP + child, &entry.data);
            entries.push_back(std::move(entry));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
#else
void readFile(const Path &path, std::vector<unsigned char> *data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        fail("a corpus file cannot be opened");
    }
    data->resize((size_t)status.st_size);
    size_t done = 0;
    while (done < data->size()) {
        ssize_t got = read(fd, data->data() + done, data->size() - done);
        if (got <= 0) {
            fail("a corpus file cannot be read");
        }
        done += (size_t)got;
    }
    close(fd);
}

void listCorpus(const Path &top, const Path &relative) {
    Path folder = relative.empty() ? top : top + SEP + relative;
    DIR *listing = opendir(folder.c_str());
    if (listing == NULL) {
        fail("the corpus folder cannot be listed");
    }
    while (struct dirent *found = readdir(listing)) {
        Path name = found->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        Path child = relative.empty() ? name : relative + SEP + name;
        struct stat status;
        if (lstat((top + SEP + child).c_str(), &status) != 0) {
            fail("a corpus entry cannot be examined");
        }
        if (S_ISDIR(status.st_mode)) {
            folder_count++;
            listCorpus(top, child);
        } else if (S_ISREG(status.st_mode)) {
            Entry entry;
            entry.relative = child;
            readFile(top + SEP + child, &entry.data);
            entries.push_back(std::move(entry));
        }
    }
    closedir(listing);
}
#endif

// ---------------------------------------------------------------------------
// Creation: every thread takes the next entry.
// ---------------------------------------------------------------------------

Path tree;
std::atomic<size_t> next_entry;
std::atomic<bool> creation_failed;

#ifdef _WIN32
const size_t WRITE_CHUNK = 32768;

void createParents(const Path &relative, Path *made) {
    size_t last = relative.rfind(L'\\');
    if (last == Path::npos) {
        return;
    }
    Path parent = relative.substr(0, last);
    if (!each_parent && *made == parent) {
        return;
    }
    // The folders this thread's last entry had are taken to exist, as the
    // Linux launcher does; with --each-parent every one is made again.
    size_t from = 0;
    if (!each_parent && !made->empty() && parent.compare(0, made->size(), *made) == 0 &&
        (parent.size() == made->size() || parent[made->size()] == L'\\')) {
        from = made->size() + 1;
    }
    for (size_t i = from; i <= parent.size(); i++) {
        if (i == parent.size() || parent[i] == L'\\') {
            Path folder = tree + SEP + parent.substr(0, i);
            if (!CreateDirectoryW(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
                creation_failed = true;
            }
        }
    }
    *made = parent;
}

typedef HANDLE File;
const File NO_FILE = INVALID_HANDLE_VALUE;

File openEntry(const Entry &entry, Path *made) {
    createParents(entry.relative, made);
    Path path = tree + SEP + entry.relative;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_NEW, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        creation_failed = true;
    }
    return file;
}

void writeEntry(File file, const Entry &entry) {
    for (size_t done = 0; done < entry.data.size();) {
        DWORD written = 0;
        DWORD ask = (DWORD)std::min(WRITE_CHUNK, entry.data.size() - done);
        if (!WriteFile(file, entry.data.data() + done, ask, &written, NULL) || written == 0) {
            creation_failed = true;
            break;
        }
        done += written;
    }
}

void closeEntry(File file) {
    static const FILETIME time = {0x12345678, 0x01d00000};
    SetFileTime(file, NULL, NULL, &time);
    CloseHandle(file);
}

bool makeTreeRoot() {
    return CreateDirectoryW(tree.c_str(), NULL) != 0;
}
#else
const size_t WRITE_CHUNK = 131072;
int tree_fd = -1;

void createParents(const Path &relative, Path *made) {
    size_t last = relative.rfind('/');
    if (last == Path::npos) {
        return;
    }
    Path parent = relative.substr(0, last);
    if (*made == parent) {
        return;
    }
    size_t from = 0;
    if (!made->empty() && parent.compare(0, made->size(), *made) == 0 &&
        (parent.size() == made->size() || parent[made->size()] == '/')) {
        from = made->size() + 1;
    }
    for (size_t i = from; i <= parent.size(); i++) {
        if (i == parent.size() || parent[i] == '/') {
            if (mkdirat(tree_fd, parent.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) {
                creation_failed = true;
            }
        }
    }
    *made = parent;
}

typedef int File;
const File NO_FILE = -1;

File openEntry(const Entry &entry, Path *made) {
    createParents(entry.relative, made);
    int fd = openat(tree_fd, entry.relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        creation_failed = true;
    }
    return fd;
}

void writeEntry(File fd, const Entry &entry) {
    for (size_t done = 0; done < entry.data.size();) {
        ssize_t written = write(fd, entry.data.data() + done, std::min(WRITE_CHUNK, entry.data.size() - done));
        if (written <= 0) {
            creation_failed = true;
            break;
        }
        done += (size_t)written;
    }
}

void closeEntry(File fd) {
    static const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    fchmod(fd, 0700);
    futimens(fd, times);
    close(fd);
}

bool makeTreeRoot() {
    if (mkdir(tree.c_str(), 0700) != 0) {
        return false;
    }
    tree_fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return tree_fd >= 0;
}
#endif

void finishEntry(File file, const Entry &entry) {
    writeEntry(file, entry);
    closeEntry(file);
}

// Every thread opens and writes the next entry.
void createEntries() {
    Path made;
    for (;;) {
        size_t index = next_entry.fetch_add(1);
        if (index >= entries.size()) {
            break;
        }
        File file = openEntry(entries[index], &made);
        if (file != NO_FILE) {
            finishEntry(file, entries[index]);
        }
    }
}

// The other way: the main thread makes the folders and opens the files in
// the stream's order, as the launcher's entry stream comes, and hands each
// open file of at most ORDERED_JOB_MAX bytes to the threads, which write,
// time and close it; a larger file it writes itself.
const size_t ORDERED_JOB_MAX = 65536;
const size_t ORDERED_QUEUE = 64;
struct OpenedEntry {
    File file;
    size_t index;
};
Lock job_lock;
OpenedEntry jobs[ORDERED_QUEUE];
size_t job_head, job_count;
bool jobs_done;
// The main thread writes every file too, the threads only time and close
// them.
bool closes_only;

void writeOpenedEntries() {
    for (;;) {
        job_lock.acquire();
        while (job_count == 0 && !jobs_done) {
            job_lock.wait();
        }
        if (job_count == 0) {
            job_lock.release();
            return;
        }
        OpenedEntry job = jobs[(job_head + ORDERED_QUEUE - job_count) % ORDERED_QUEUE];
        job_count--;
        job_lock.wakeAll();
        job_lock.release();
        if (closes_only) {
            closeEntry(job.file);
        } else {
            finishEntry(job.file, entries[job.index]);
        }
    }
}

void openEntriesInOrder() {
    Path made;
    for (size_t index = 0; index < entries.size(); index++) {
        File file = openEntry(entries[index], &made);
        if (file == NO_FILE) {
            continue;
        }
        if (closes_only) {
            writeEntry(file, entries[index]);
        } else if (entries[index].data.size() > ORDERED_JOB_MAX) {
            finishEntry(file, entries[index]);
            continue;
        }
        job_lock.acquire();
        while (job_count == ORDERED_QUEUE) {
            job_lock.wait();
        }
        jobs[job_head] = OpenedEntry{file, index};
        job_head = (job_head + 1) % ORDERED_QUEUE;
        job_count++;
        job_lock.wakeAll();
        job_lock.release();
    }
    job_lock.acquire();
    jobs_done = true;
    job_lock.wakeAll();
    job_lock.release();
}

// ---------------------------------------------------------------------------
// Removal: folders handed out from a queue; a folder goes once its own
// files and all its subfolders have.
// ---------------------------------------------------------------------------

struct Folder {
    Path path;
    Folder *parent;
    // Its own listing not yet done, plus its subfolders not yet removed.
    std::atomic<int> pending;
};

Lock queue_lock;
std::vector<Folder *> queue;
size_t folders_left; // guarded by queue_lock
std::atomic<bool> removal_failed;

void removeFolderItself(Folder *folder);

// One less thing inside folder; the last one removes it.
void settle(Folder *folder) {
    while (folder != NULL && folder->pending.fetch_sub(1) == 1) {
        Folder *parent = folder->parent;
        removeFolderItself(folder);
        delete folder;
        queue_lock.acquire();
        folders_left--;
        if (folders_left == 0) {
            queue_lock.wakeAll();
        }
        queue_lock.release();
        folder = parent;
    }
}

void pushFolder(Folder *folder) {
    queue_lock.acquire();
    queue.push_back(folder);
    folders_left++;
    queue_lock.wakeAll();
    queue_lock.release();
}

#ifdef _WIN32
void removeFolderItself(Folder *folder) {
    if (!RemoveDirectoryW(folder->path.c_str())) {
        removal_failed = true;
    }
}

void removeFile(const Path &path) {
    static thread_local wchar_t final[32768];
    HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        removal_failed = true;
        return;
    }
    if (GetFinalPathNameByHandleW(handle, final, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) == 0) {
        removal_failed = true;
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
        removal_failed = true;
    }
    CloseHandle(handle);
}

// Lists folder: files removed, real subfolders queued.
void emptyFolder(Folder *folder) {
    WIN32_FIND_DATAW found;
    Path pattern = folder->path + L"\\*";
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, NULL,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        removal_failed = true;
        return;
    }
    do {
        const wchar_t *name = found.cFileName;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) {
            continue;
        }
        Path child = folder->path + SEP + name;
        DWORD attributes = found.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            Folder *sub = new Folder{child, folder, {1}};
            folder->pending++;
            pushFolder(sub);
        } else {
            removeFile(child);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
#else
void removeFolderItself(Folder *folder) {
    if (rmdir(folder->path.c_str()) != 0) {
        removal_failed = true;
    }
}

void emptyFolder(Folder *folder) {
    int fd = open(folder->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *listing = fd < 0 ? NULL : fdopendir(fd);
    if (listing == NULL) {
        removal_failed = true;
        return;
    }
    while (struct dirent *found = readdir(listing)) {
        const char *name = found->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            continue;
        }
        if (found->d_type == DT_DIR) {
            Folder *sub = new Folder{folder->path + SEP + name, folder, {1}};
            folder->pending++;
            pushFolder(sub);
        } else if (unlinkat(fd, name, 0) != 0) {
            removal_failed = true;
        }
    }
    closedir(listing);
}
#endif

void removeFolders() {
    for (;;) {
        queue_lock.acquire();
        while (queue.empty() && folders_left != 0) {
            queue_lock.wait();
        }
        if (queue.empty()) {
            queue_lock.release();
            return;
        }
        Folder *folder = queue.back();
        queue.pop_back();
        queue_lock.release();
        emptyFolder(folder);
        settle(folder);
    }
}

#ifdef _WIN32
bool treeGone() {
    return GetFileAttributesW(tree.c_str()) == INVALID_FILE_ATTRIBUTES;
}
#else
bool treeGone() {
    struct stat status;
    return lstat(tree.c_str(), &status) != 0 && errno == ENOENT;
}
#endif

// ---------------------------------------------------------------------------

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Path toPath(const char *text) {
#ifdef _WIN32
    wchar_t wide[32768];
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 32768) == 0) {
        fail("a path is not UTF-8");
    }
    return wide;
#else
    return text;
#endif
}

Path defaultWorkFolder() {
#ifdef _WIN32
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        fail("no temporary folder");
    }
    while (length > 3 && temp[length - 1] == L'\\') {
        temp[--length] = 0;
    }
    return temp;
#else
    const char *temp = getenv("TMPDIR");
    return temp != NULL && *temp != 0 ? temp : "/tmp";
#endif
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fail("usage: onefile-bench-parallel-files CORPUS ROUNDS THREADS... [--work FOLDER]");
    }
    Path corpus = toPath(argv[1]);
    int rounds = atoi(argv[2]);
    std::vector<int> counts;
    std::vector<char> modes;
    Path work = defaultWorkFolder();
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--work") == 0 && i + 1 < argc) {
            work = toPath(argv[++i]);
        } else {
            char *end = NULL;
            long count = strtol(argv[i], &end, 10);
            if (count < 1 || count > 64 || (*end != 0 && strcmp(end, "e") && strcmp(end, "o") && strcmp(end, "c"))) {
                fail("a thread count is from 1 to 64, followed by e, o, c or nothing");
            }
            counts.push_back((int)count);
            modes.push_back(*end);
        }
    }
    if (rounds < 1 || counts.empty()) {
        fail("no rounds or no thread counts");
    }

    listCorpus(corpus, Path());
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.relative < b.relative; });
    size_t bytes = 0;
    for (const Entry &entry : entries) {
        bytes += entry.data.size();
    }
    printf("corpus: %zu files, %zu folders, %.1f MB; %d rounds\n", entries.size(), folder_count, bytes / 1e6, rounds);
    fflush(stdout);

    std::vector<std::vector<double>> created(counts.size()), removed(counts.size());
    for (int round = 0; round < rounds; round++) {
        for (size_t turn = 0; turn < counts.size(); turn++) {
            size_t which = (turn + (size_t)round) % counts.size();
            int threads = counts[which];
            each_parent = modes[which] == 'e';
            char name[64];
            snprintf(name, sizeof(name), "onefile-bench-files-%d-%zu", round, which);
#ifdef _WIN32
            tree = work + SEP + toPath(name);
#else
            tree = work + SEP + name;
#endif
            if (!makeTreeRoot()) {
                fail("the tree's folder cannot be made (left from an earlier run?)");
            }
            next_entry = 0;
            creation_failed = false;
            double start = nowMs();
            closes_only = modes[which] == 'c';
            if (modes[which] == 'o' || closes_only) {
                job_head = job_count = 0;
                jobs_done = false;
                runOnThreads(openEntriesInOrder, writeOpenedEntries, threads);
            } else {
                runOnThreads(createEntries, createEntries, threads - 1);
            }
            created[which].push_back(nowMs() - start);
            if (creation_failed) {
                fail("creating the tree failed");
            }
#ifndef _WIN32
            close(tree_fd);
#endif
            removal_failed = false;
            folders_left = 0;
            start = nowMs();
            pushFolder(new Folder{tree, NULL, {1}});
            runOnThreads(removeFolders, removeFolders, threads - 1);
            removed[which].push_back(nowMs() - start);
            if (removal_failed || !treeGone()) {
                fail("removing the tree failed");
            }
        }
    }

    for (size_t which = 0; which < counts.size(); which++) {
        const std::vector<double> &c = created[which], &r = removed[which];
        const char *mode = modes[which] == 'e'   ? " (every parent)"
                           : modes[which] == 'o' ? " (opened in order)"
                           : modes[which] == 'c' ? " (opened and written in order)"
                                                 : "";
        printf("threads %d%s: create median %.1f ms (%.1f to %.1f), remove median %.1f ms (%.1f to %.1f)\n",
               counts[which], mode, median(c), *std::min_element(c.begin(), c.end()),
               *std::max_element(c.begin(), c.end()), median(r), *std::min_element(r.begin(), r.end()),
               *std::max_element(r.begin(), r.end()));
    }
    for (size_t which = 0; which < counts.size(); which++) {
        printf("rounds %d%c:", counts[which], modes[which] == 0 ? ' ' : modes[which]);
        for (size_t i = 0; i < created[which].size(); i++) {
            printf(" %.1f/%.1f", created[which][i], removed[which][i]);
        }
        printf("\n");
    }
    return 0;
}
