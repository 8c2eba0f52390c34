@echo off
rem Runs calpage.exe, which stands beside this script, on one page, as
rem Task Scheduler starts it:  calpage-task.cmd PAGE [URL]
rem The status is calpage's under --distinct-status: 0 when the page was
rem renewed, 1 on a failure, 2 when no block was closed. Whatever calpage
rem prints goes, after the date and time, into calpage.log beside the page.
setlocal
if "%~1" == "" (
  echo Usage is %~nx0 PAGE [URL]
  exit /b 1
)
set "log=%~dp1calpage.log"
set "said=%TEMP%\calpage-%RANDOM%%RANDOM%.txt"
"%~dp0calpage.exe" --distinct-status %* > "%said%"
set status=%errorlevel%
for /f "usebackq delims=" %%m in ("%said%") do (
  >> "%log%" echo %date% %time% %%m
)
del "%said%" 2> nul
exit /b %status%
