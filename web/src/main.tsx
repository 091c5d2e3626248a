// Entry of the page: the first list of peers asked for, texts and language set up meanwhile, then
// the frame rendered into the root element once that list is in.
import './startmark';
import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import App from './App';
import { mark } from './browser';
import { start_i18n } from './i18n';
import './styles.css';
import { ask_peers_early } from './views/Home';

// Past this the frame is rendered without the list, and Home asks for it itself.
const EARLY_PEERS_WAIT_MS = 300;

// Every module of the entry script has run by now; the benchmark splits the start-up here.
mark('korimbel-modules-run');
// Home is the view of "/"; any other address at start shows another view first.
const peers = window.location.pathname === '/' ? ask_peers_early() : Promise.resolve();
start_i18n();
mark('korimbel-texts-ready');

// Committed at once, in the task that brings the list, rather than in a task of React's own later:
// in this web view a first commit left for later was painted 300-450 ms after it, one made here
// often within about 150 ms (and never later than the other).
function render() {
  const element = document.getElementById('root');
  if (!element) return;
  const root = createRoot(element);
  flushSync(() =>
    root.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
}

void Promise.race([peers, new Promise((resolve) => setTimeout(resolve, EARLY_PEERS_WAIT_MS))]).then(
  render,
);
