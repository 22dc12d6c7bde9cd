# Makes the store's copy of SQLite's single-file source: SOURCE with two
# changes to the unix file's WAL index (the -shm file, which SQLite maps),
# written to COPY only when it differs, so that an unchanged source is not
# compiled again. Both keep a write through the mapping from ever needing a
# disk block the file was not given by a write: on a full disk such a write
# is a SIGBUS, which kills the process, where a failed write would have been
# an error status (tests/hardening/full_disk.sh, ext4-1k).
#  - SQLite grows the index by writing one byte at the end of each new 4 KiB
#    page; on a file system of smaller blocks (ext4 of 1 KiB blocks) the
#    rest of the page stays a hole. The copy writes zeros over every new
#    byte of each page. The bytes below the file's size are never written:
#    they may hold another process's index.
#  - The first connection to a database cuts its index to 3 bytes, so that
#    it is rebuilt from the journal, and grows it again at once. On ext4 the
#    blocks a cut frees are not allocated again until the file system's
#    journal commits, so that on a full disk the growth fails (a receive then
#    fails where the index it had was whole). The copy writes zeros over the
#    index's header instead (its two copies of WalIndexHdr and its
#    WalCkptInfo, 136 bytes), which makes the rebuild happen just the same:
#    a header whose isInit is 0 is never trusted, and the rebuild writes
#    every hash page the journal's frames use. The first connection holds
#    the index's lock that every other user shares, so no one maps the file
#    meanwhile.
function(tambro_sqlite_shm_blocks source copy)
  file(READ "${source}" text)
  set(grow_old [=[          for(iPg=(sStat.st_size/pgsz); iPg<(nByte/pgsz); iPg++){
            int x = 0;
            if( seekAndWriteFd(pShmNode->hShm, iPg*pgsz + pgsz-1,"",1,&x)!=1 ){]=])
  set(grow_new [=[          static const char aZero[4096];
          for(iPg=(sStat.st_size/pgsz); iPg<(nByte/pgsz); iPg++){
            int x = 0;
            i64 iOff = (i64)iPg*pgsz>sStat.st_size ? (i64)iPg*pgsz : sStat.st_size;
            int nZero = (int)((i64)(iPg+1)*pgsz - iOff);
            if( seekAndWriteFd(pShmNode->hShm, iOff, aZero, nZero, &x)!=nZero ){]=])
  set(reset_old [=[      if( rc==SQLITE_OK && robust_ftruncate(pShmNode->hShm, 3) ){
        rc = unixLogError(SQLITE_IOERR_SHMOPEN,"ftruncate",pShmNode->zFilename);
      }]=])
  set(reset_new [=[      static const char aZeroHdr[136];
      int x = 0;
      if( rc==SQLITE_OK
       && seekAndWriteFd(pShmNode->hShm, 0, aZeroHdr, 136, &x)!=136 ){
        rc = unixLogError(SQLITE_IOERR_SHMOPEN,"write",pShmNode->zFilename);
      }]=])
  foreach(change IN ITEMS grow reset)
    string(FIND "${text}" "${${change}_old}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${source}: SQLite's WAL index code is not the one the store's copy changes "
                          "(cmake/SqliteShmBlocks.cmake, the ${change} of the index)")
    endif()
    string(REPLACE "${${change}_old}" "${${change}_new}" text "${text}")
  endforeach()
  if(EXISTS "${copy}")
    file(READ "${copy}" current)
    if(current STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${copy}" "${text}")
endfunction()
