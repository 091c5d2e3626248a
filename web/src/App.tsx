// The page's frame: the router, the navigation bar, and the main area showing the current view.
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import NavBar from './NavBar';
import History from './views/History';
import Home from './views/Home';
import Results from './views/Results';
import Test from './views/Test';

const VIEWS = [
  ['/', <Home />],
  ['/test', <Test />],
  ['/results', <Results />],
  ['/history', <History />],
] as const;

const VIEW_PATHS: ReadonlySet<string> = new Set(VIEWS.map(([path]) => path));

// Only the four paths open a view, letter for letter. The router itself forgives a trailing slash
// and reads the path decoded ("/%68istory" would open History), so the address as it stands is
// checked first.
function Views() {
  const { pathname } = useLocation();
  if (!VIEW_PATHS.has(pathname)) return <Navigate to="/" replace />;
  return (
    <Routes>
      {VIEWS.map(([path, view]) => (
        <Route key={path} path={path} caseSensitive element={view} />
      ))}
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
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
