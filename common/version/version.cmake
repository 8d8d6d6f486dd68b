# Run at every build (cmake -P): writes version.h from version.h.in, touching it only when the
# commit or the version changed. Inputs: SRC (source tree), IN, OUT, QV_VERSION.
# The commit only when SRC is the top of a git checkout: a source tarball unpacked inside some
# other repository must not take that repository's commit.
set(QV_GIT_COMMIT "")
execute_process(COMMAND git -C "${SRC}" rev-parse --show-toplevel
                RESULT_VARIABLE rc OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(own_checkout FALSE)
if(rc EQUAL 0 AND top)
  file(REAL_PATH "${SRC}" src_real)
  file(REAL_PATH "${top}" top_real)
  if(src_real STREQUAL top_real)
    set(own_checkout TRUE)
  endif()
endif()
if(own_checkout)
  execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND commit)
    set(QV_GIT_COMMIT "${commit}")
    execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no
                    RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND changes)
      string(APPEND QV_GIT_COMMIT "-dirty")
    endif()
  endif()
endif()
configure_file("${IN}" "${OUT}" @ONLY)
