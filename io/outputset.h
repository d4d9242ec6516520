/* outputset: publishes the files of one result into a folder together, never through a planted link */
#ifndef GREYLIB_IO_OUTPUTSET_H
#define GREYLIB_IO_OUTPUTSET_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An output set is the group of files a program writes for one result (an
 * edge image, its segment table, an overlay...).  The files are written into
 * a fresh private folder inside the target folder and moved into place only
 * when every one of them is complete and on disk:
 *
 *     OutputSet *set = outsetBegin("out", "myprog");
 *     FILE *a = outsetAdd(set, "edges.pbm");      -- write to a and b,
 *     FILE *b = outsetAdd(set, "segments.txt");   -- do not close them
 *     if (outsetCommit(set) != 0) puts(greyLastError());
 *
 * Names used in the target folder.  Besides the final names, the set uses
 * one folder named ".<tag>.<pid>.<random>.new" while its files are written
 * (mode 0700, made with exclusive creation: a name already taken, by a link
 * or anything else, is never reused), renamed to ".<tag>.<pid>.<random>.set"
 * at the commit point.  Files are created inside it with exclusive creation
 * that refuses links (O_CREAT | O_EXCL | O_NOFOLLOW).  Every step works
 * relative to the target folder opened once, so no link planted at any name
 * of the set makes it write outside that folder; a link at a final name is
 * replaced by the new file, never followed.  The target folder itself is
 * the caller's choice and is followed if it is a link.
 *
 * The guarantee.  outsetCommit flushes and fsyncs every file and the private
 * folder, then renames the private folder to its ".set" name and fsyncs the
 * target folder: that rename is the commit point.  Then it moves the files
 * to their final names one by one and fsyncs the target folder again.
 *   - A failure or a crash before the commit point leaves every final name as
 *     it was (the old set, complete); the private folder is removed by the
 *     failing call, by the signal cleanup below, or by the next outsetBegin
 *     or outsetRecover in that folder.
 *   - A crash after the commit point leaves the rest of the new set in the
 *     ".set" folder; the next outsetBegin, outsetCommit or outsetRecover with
 *     the same tag in that folder moves it into place, so the folder then
 *     holds the complete new set.
 * Limits: between such a crash and the next run a reader sees the new files
 * already moved beside old ones; a reader looking during the moves (a few
 * renames) may do so too.  Only the names of the set are replaced: a file of
 * an earlier set that this set does not write stays.  Durability after a
 * power loss needs a file system that honours fsync of folders (ext4, xfs,
 * btrfs do).  Publishers with the same target folder take turns through an
 * exclusive flock(2) lock on it during the commit and the recovery, so
 * concurrent commits publish whole sets one after the other; where the file
 * system refuses the lock, recovery leaves alone the folders of live
 * processes and two concurrent commits may interleave.
 *
 * Stale temporaries.  outsetBegin, outsetCommit and outsetRecover first look
 * in the target folder for names of this form with the same tag, owned by
 * the calling user and really folders (links are never followed):
 *   - ".new" folders whose process is gone (on this machine) or that were
 *     not changed for OUTPUT_SET_STALE_SECONDS are removed with their
 *     regular files; those of live processes are left;
 *   - ".set" folders (a commit cut short) are moved into place: each regular
 *     file owned by the user replaces its final name, then the folder is
 *     removed.
 * Nothing else in the folder is touched.
 *
 * Signals.  outsetRemoveTemporaries() removes the files and private folders
 * of every set that has not reached its commit point; it is
 * async-signal-safe, for a program's own signal handler or an atexit
 * routine.  outsetCatchSignals() installs handlers for SIGINT, SIGTERM and
 * SIGHUP that do so and then end the process by the same signal.  During
 * the commit itself the calling thread blocks those signals, so a signal
 * does not cut the moves short (SIGKILL still can: see recovery above).
 *
 * Limits: OUTPUT_SET_MAX_FILES files per set, names of 1 to 255 bytes without
 * "/", not "." or "..", not starting with "." followed by the tag and ".";
 * OUTPUT_SET_MAX_OPEN sets open at once in a process; tags of 1 to 32
 * letters, digits, "-" or "_".  Files get the permissions of a newly created
 * file (0666 less the umask).
 *
 * Failures set greyLastError() with the routine, the file and the reason.
 * Threads: different sets may be used from different threads at once; one
 * set from one thread at a time.
 */

#define OUTPUT_SET_MAX_FILES 64
#define OUTPUT_SET_MAX_OPEN 16
#define OUTPUT_SET_STALE_SECONDS 86400

typedef struct OutputSet OutputSet;

/*
 * Starts a set of files for the existing folder `folder`, after removing or
 * completing the stale temporaries of `tag` there (see above).  Returns the
 * set, owned by the caller until outsetCommit or outsetAbort releases it, or
 * null (nothing created) when the folder or tag is refused, the folder cannot
 * be opened or written, a cut-short commit cannot be completed, OUTPUT_SET_MAX_OPEN
 * sets are open, or memory runs out.
 */
OutputSet *outsetBegin(const char *folder, const char *tag);

/*
 * Creates the file `name` of the set (in the private folder) and returns a
 * stream open for writing on it.  The stream belongs to the set: write to it,
 * never close it; outsetCommit or outsetAbort closes it.  Null (the set is
 * left as it was and may still be committed) for a null set, a refused or
 * repeated name, a full set, or a file that cannot be created.
 */
FILE *outsetAdd(OutputSet *set, const char *name);

/*
 * Publishes the set: every stream is flushed, checked for write errors,
 * fsynced and closed, and the files replace their final names as described
 * above.  Returns 0.  Returns -1 when a file could not be written (a full
 * disk, a file size limit...) or a final name is a folder: then nothing was
 * published, every final name is as it was and the temporaries are removed.
 * Returns -1 also when a move fails after the commit point (an I/O error):
 * then the rest of the set waits in its ".set" folder for the next recovery.
 * A null set gives -1.  The set is released in every case.
 */
int outsetCommit(OutputSet *set);

/* Closes the set's streams, removes its temporaries and releases it; every
 * final name stays as it was.  A null set is ignored. */
void outsetAbort(OutputSet *set);

/*
 * Removes stale temporaries of `tag` in `folder` and completes cut-short
 * commits (see above), as outsetBegin does first.  Returns 0, or -1 when the
 * folder or tag is refused, the folder cannot be opened, or a cut-short commit
 * cannot be completed.
 */
int outsetRecover(const char *folder, const char *tag);

/* Removes the files and private folders of every set not yet at its commit
 * point; those sets can then only fail to commit.  Async-signal-safe. */
void outsetRemoveTemporaries(void);

/*
 * Installs, for SIGINT, SIGTERM and SIGHUP where the action is still the
 * default one, a handler that calls outsetRemoveTemporaries() and then ends
 * the process by the same signal (ignored signals and the program's own
 * handlers are left alone).  Returns 0, or -1 when a handler cannot be
 * installed.  Process-wide; call it once, from one thread.
 */
int outsetCatchSignals(void);

#ifdef __cplusplus
}
#endif

#endif
