; The per-user installer of qorv companion for Windows (make package-windows). It needs no
; administrator rights: the program goes to the user's own programs folder, the shortcut to the
; user's Start menu and the uninstaller's entry to HKEY_CURRENT_USER. The uninstaller removes the
; program, its shortcut and its start-at-login value and keeps the configuration folder
; (%APPDATA%\qorv-companion: config.json and the outboxes).
;
; makensis -DVERSION=1.2.3 -DVERSION_NUMBER=1.2.3.0 -DEXE_FILE=qorv-companion.exe
;          -DOUT_FILE=qorv-companion-1.2.3-setup.exe installer.nsi

!ifndef VERSION | VERSION_NUMBER | EXE_FILE | OUT_FILE
  !error "VERSION, VERSION_NUMBER, EXE_FILE and OUT_FILE must be defined"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

; The names the companion's own install and start at login use (src/companion/install_names.h).
!define PRODUCT "qorv companion"
!define EXE "qorv-companion.exe"
!define SHORTCUT "qorv-companion.lnk"
!define UNINSTALLER "uninstall.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "qorv-companion"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\qorv-companion"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\qorv-companion"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_NUMBER}"
VIFileVersion "${VERSION_NUMBER}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "zozidovid"
VIAddVersionKey /LANG=1033 "LegalCopyright" "2026 qorv companion maintainers"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Setup installs ${PRODUCT} ${VERSION} for you alone, into $INSTDIR; no administrator rights are needed.$\r$\n$\r$\nYour settings and the matches waiting to be sent are kept.$\r$\n$\r$\nClick Install to start."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running program cannot be deleted, which is how a companion started from the install folder
; is found (its executable is replaced or removed next anyway). The user is asked to quit it;
; silent mode and Cancel end with exit code 2 and the installed files as they were.
!macro EnsureNotRunning un
Function ${un}EnsureNotRunning
  retry:
  IfFileExists "$INSTDIR\${EXE}" 0 done
  ClearErrors
  Delete "$INSTDIR\${EXE}"
  IfErrors 0 done
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "$INSTDIR\${EXE} is in use: ${PRODUCT} is running from there.$\r$\n$\r$\nQuit it (Quit in its tray icon's menu), then choose Retry." \
    /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  DetailPrint "${PRODUCT} is running from $INSTDIR: quit it, then try again."
  Abort "${PRODUCT} is running: quit it, then try again."
  done:
FunctionEnd
!macroend
!insertmacro EnsureNotRunning ""
!insertmacro EnsureNotRunning "un."

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  Call EnsureNotRunning
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${EXE_FILE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "zozidovid"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as the Apps list reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Call un.EnsureNotRunning
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$INSTDIR\${EXE}"
  ; Left beside the program by a self-update until its next start (a download being staged, the
  ; replaced program set aside) and by a copy of the program's own install cut short.
  Delete "$INSTDIR\.${EXE}.update-*"
  Delete "$INSTDIR\.${EXE}.old-*"
  Delete "$INSTDIR\${EXE}.install"
  Delete "$INSTDIR\${UNINSTALLER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Not /r: whatever else is in the folder is not ours to delete.
  RMDir "$INSTDIR"
SectionEnd
