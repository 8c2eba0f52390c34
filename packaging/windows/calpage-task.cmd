@echo off
rem Runs calpage.exe, which stands beside this script, on one page:
rem   calpage-task.cmd PAGE [URL]
rem as calpage.exe --log PAGE [URL] does, which is what tasks made now run
rem directly: the status is calpage's under --distinct-status (0 when the
rem page was renewed, 1 on a failure, 2 when no block was closed), and
rem calpage itself writes its message, after the date and time, to
rem calpage.log beside the page. The arguments go to calpage as they came,
rem at the end of the line, so that cmd expands nothing in them.
setlocal DisableDelayedExpansion
if "%~1" == "" (
  echo Usage is %~nx0 PAGE [URL]
  exit /b 1
)
"%~dp0calpage.exe" --log %*
exit /b %errorlevel%
