// The page's frame: the router, the navigation bar, and the main area showing the current view.
import type { ReactElement } from 'react';
import { BrowserRouter, Navigate, useLocation } from 'react-router-dom';
import NavBar from './NavBar';
import History from './views/History';
import Home from './views/Home';
import Results from './views/Results';
import Test from './views/Test';

const VIEWS: ReadonlyMap<string, ReactElement> = new Map([
  ['/', <Home />],
  ['/test', <Test />],
  ['/results', <Results />],
  ['/history', <History />],
]);

// Only the four paths open a view, letter for letter: the address as it stands is looked up. The
// router's own matching would forgive a trailing slash and read the path decoded ("/%68istory"
// would open History).
function Views() {
  const { pathname } = useLocation();
  return VIEWS.get(pathname) ?? <Navigate to="/" replace />;
}

export default function App() {
  return (
    <BrowserRouter>
      <div className="app">
        <NavBar />
        <main className="main-content">
          <Views />
        </main>
      </div>
    </BrowserRouter>
  );
}
