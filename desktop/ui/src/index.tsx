import { render } from 'preact';
import './fonts.css';
import { windowLabel } from './bridge';
import { installDialogHost } from './dialogs';
import { installGlobalJournal, journal } from './journal';
import { ErrorBoundary } from './ErrorBoundary';
import { MainApp } from './MainApp';
import { QuickSend } from './QuickSend';
import { startRunningReport } from './running';
import { startNotifications } from './notify';
import { mailbox, transfers } from './store';
import { fontFaceCss, globalCss } from './styles';
import { dropStateAfterCrash } from './state/local';

function insertStyle(id: string, text: string): void {
  if (document.getElementById(id)) return;
  const el = document.createElement('style');
  el.id = id;
  el.textContent = text;
  document.head.appendChild(el);
}

insertStyle('newui-fonts', fontFaceCss);
installDialogHost();
insertStyle('newui-global', globalCss);
installGlobalJournal();
if (dropStateAfterCrash()) journal('warn', 'ui', 'the last run crashed: its stored ui state was dropped');

const label = windowLabel();
startRunningReport(label, transfers);
if (label !== 'quicksend') startNotifications(transfers, mailbox);

const root = document.getElementById('root')!;
render(<ErrorBoundary>{label === 'quicksend' ? <QuickSend /> : <MainApp popup={false} />}</ErrorBoundary>, root);
