; Per-user installer of Hintwell: no administrator rights, the program under
; %LOCALAPPDATA%\Programs\Hintwell (or the folder chosen the first time, which
; later versions find again), a Start-menu shortcut, and an uninstaller
; listed in "Apps & features". The user's settings and session in
; %APPDATA%\Hintwell are theirs: the uninstaller leaves them.
; A running Hintwell holds the mutex "Local\Hintwell"; the installer and the
; uninstaller ask it to quit through its pipe and wait for it to end, since
; Windows keeps a running program's files locked. When it does not end, the
; silent (/S) run stops with exit code 3.
; makensis -DVERSION=x.y.z -DSTAGE=<program folder> -DOUTFILE=<setup.exe> -DICON=<.ico>
;          [-DSIGN=<command that signs the file given>]
Unicode true
; The program is 64-bit only, and so is the installer (Wine here runs only 64-bit programs).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define APP "Hintwell"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define MUTEX "Local\${APP}"
!define EXIT_STILL_RUNNING 3

!ifdef SIGN
; The installer and the uninstaller it writes, signed as they are made.
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${APP}"
VIAddVersionKey "CompanyName" "${APP}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\hintwell.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

LangString RunningAsk ${LANG_RUSSIAN} "Hintwell запущен. Закрыть его и продолжить?"
LangString RunningAsk ${LANG_ENGLISH} "Hintwell is running. Close it and continue?"
LangString RunningStays ${LANG_RUSSIAN} "Hintwell не закрылся. Закройте его («Выход» в меню значка в трее) и запустите установку снова."
LangString RunningStays ${LANG_ENGLISH} "Hintwell did not close. Quit it (“Выход” in its tray menu) and run the setup again."

; Asks a running Hintwell to quit ("quit" on its pipe, answered with "ok")
; and waits up to 20 s for its mutex to go.
!macro CLOSE_RUNNING UN
Function ${UN}CloseRunning
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(RunningAsk)" /SD IDOK IDOK ask
    SetErrorLevel ${EXIT_STILL_RUNNING}
    Quit
ask:
    ReadEnvStr $1 USERNAME
    System::Call 'kernel32::CreateFileW(w "\\.\pipe\${APP}-$1", i 0xC0000000, i 0, p 0, i 3, i 0, p 0) p .r2'
    IntCmp $2 -1 wait
    System::Call 'kernel32::WriteFile(p r2, m "quit$\n", i 5, *i .r3, p 0)'
    System::Alloc 16
    Pop $5
    System::Call 'kernel32::ReadFile(p r2, p r5, i 16, *i .r3, p 0)'
    System::Free $5
    System::Call 'kernel32::CloseHandle(p r2)'
wait:
    StrCpy $4 0
loop:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r0'
    StrCmp $0 0 gone
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $4 $4 + 1
    IntCmp $4 100 stays
    Sleep 200
    Goto loop
gone:
    ; Windows lets go of the files as the process ends, a moment after its handles.
    Sleep 500
    Goto done
stays:
    MessageBox MB_ICONSTOP "$(RunningStays)" /SD IDOK
    SetErrorLevel ${EXIT_STILL_RUNNING}
    Quit
done:
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; The program's own files; the user's state lives elsewhere.
!macro REMOVE_PROGRAM_FILES
    Delete "$INSTDIR\hintwell.exe"
    Delete "$INSTDIR\*.dll"
    Delete "$INSTDIR\README.txt"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\translations"
    RMDir /r "$INSTDIR\assets"
!macroend

Function .onInit
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Hintwell"
    Call CloseRunning
    SetOutPath "$INSTDIR"
    ; An upgrade: nothing of the older version stays behind.
    IfFileExists "$INSTDIR\hintwell.exe" 0 fresh
    !insertmacro REMOVE_PROGRAM_FILES
fresh:
    File /r "${STAGE}\*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\hintwell.exe" "" "$INSTDIR\hintwell.exe" 0

    WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${APP}"
    WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\hintwell.exe,0"
    WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
    Call un.CloseRunning
    Delete "$SMPROGRAMS\${APP}.lnk"
    ; Only what the installer put there: the folder goes only if nothing else
    ; was left in it.
    !insertmacro REMOVE_PROGRAM_FILES
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ; The program's log; its settings in %APPDATA%\Hintwell stay.
    RMDir /r "$LOCALAPPDATA\${APP}\logs"
    RMDir "$LOCALAPPDATA\${APP}"
    DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
